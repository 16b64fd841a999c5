#pragma once

#include <string>

#include "keyfile/key_file.h"

// What kind of piece of the key or IV `data` holds, or "" when it holds none. The pieces are each run
// of 8 bytes of either, and each run of 16 characters of their hex text, in lower and in upper case.
// The kinds: "key bytes", "IV bytes", "key hex text", "IV hex text" and the last two "(upper case)".
// It names the kind, never the piece.
std::string find_key_material(const std::string& data, const PackageKey& key);

#pragma once

#include <string>
#include <vector>

#include "tools/key_file.h"

// Every piece of a key and IV that must never stand in a binary: each run of 8 bytes of either, and
// each run of 16 characters of their hex text, in lower and in upper case.
std::vector<std::string> key_needles(const PackageKey& key);

// What kind of piece `data` holds ("key bytes", "IV hex text", ...), or "" when it holds none. It
// names the kind, never the piece.
std::string find_key_material(const std::string& data, const PackageKey& key);

#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "tools/camfw/problems.h"

// The version of the --json documents' form: raised when a field goes away or changes its meaning
// (a new field may come without). Every document carries it as "schema_version".
inline constexpr int JSON_SCHEMA_VERSION = 2;

// The problems as --json lists them: {"file", "kind", "message"} each.
nlohmann::json to_json(const std::vector<Problem>& problems);

// The document as camfw writes it, indented: in every text in it (names, messages, output) backslashes
// and bytes that are not part of a UTF-8 character as \xHH, so that it is valid JSON whatever bytes a
// package holds.
std::string json_text(nlohmann::json document);

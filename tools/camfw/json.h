#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "tools/camfw/problems.h"

// The version of the --json documents' form: raised when a field goes away or changes its meaning
// (a new field may come without). Every document carries it as "schema_version".
inline constexpr int JSON_SCHEMA_VERSION = 2;

// The problems as --json lists them: {"file", "kind", "message"} each.
nlohmann::json to_json(const std::vector<Problem>& problems);

// With --json, complaints are kept for the document of a run that ends with status 2 (bad arguments,
// an input that cannot be read) before it wrote one of its own: {"command", "status": 2, "error": the
// last complaint or `error`, "messages": every complaint}.
void set_json_output();
bool json_document_written();
nlohmann::json error_document(const std::string& command, const std::string& error = "");

// The document as camfw writes it, indented, with "camfw_version" (camfw's own version) added: in every text in it
// (names, messages, output) backslashes and bytes that are not part of a UTF-8 character as \xHH, so that it is valid
// JSON whatever bytes a package holds.
std::string json_text(nlohmann::json document);

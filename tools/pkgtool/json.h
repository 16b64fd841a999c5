#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "tools/pkgtool/problems.h"

// The problems as --json lists them: {"file", "kind", "message"} each.
nlohmann::json to_json(const std::vector<Problem>& problems);

// Reading a request's `args`: every argument is optional unless an operation says otherwise,
// and one of the wrong JSON type counts as absent. Numbers are truncated toward zero and held
// to the range of the target type, so a huge or negative value can never overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/handles.h"

namespace messagesd::args {

std::optional<int> integer(const nlohmann::json& args, const char* key);
std::optional<int64_t> integer64(const nlohmann::json& args, const char* key);
std::optional<double> seconds(const nlohmann::json& args, const char* key);
std::optional<bool> flag(const nlohmann::json& args, const char* key);
std::optional<std::string> text(const nlohmann::json& args, const char* key);
// An array whose elements are all strings; anything else is absent.
std::optional<std::vector<std::string>> textList(const nlohmann::json& args, const char* key);

// The day window: max(1, min(sinceDays, maxDays)); maxDays without `sinceDays`.
int days(const nlohmann::json& args, int maxDays);
// The allow/block filter of the request (both lists default to empty).
Visibility visibility(const nlohmann::json& args);

}  // namespace messagesd::args

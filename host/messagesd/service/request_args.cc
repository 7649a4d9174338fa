/*
 * Each reader goes through find, which yields null for a missing key or for args that are not an
 * object, then checks the JSON type and returns nullopt on a mismatch. The integer readers share
 * truncated, which maps signed, unsigned and floating values into the target type.
 */
#include "service/request_args.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace messagesd::args {
namespace {

using nlohmann::json;

const json* find(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

template <typename T>
std::optional<T> truncated(const json& args, const char* key) {
  const json* v = find(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    return static_cast<T>(std::clamp<int64_t>(v->get<int64_t>(), lo, hi));
  }
  if (v->is_number_unsigned()) {
    // An unsigned value can never be below zero, so only the upper bound applies.
    return static_cast<T>(std::min<uint64_t>(v->get<uint64_t>(), static_cast<uint64_t>(hi)));
  }
  double d = std::trunc(v->get<double>());
  // Compared as doubles: the bounds of a 64-bit integer are not all representable.
  if (d <= static_cast<double>(lo)) return lo;
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<T>(d);
}

}  // namespace

std::optional<int> integer(const json& args, const char* key) { return truncated<int>(args, key); }

std::optional<int64_t> integer64(const json& args, const char* key) { return truncated<int64_t>(args, key); }

std::optional<double> seconds(const json& args, const char* key) {
  const json* v = find(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  // No truncation or range check here: seconds keeps fractions and any magnitude.
  return v->get<double>();
}

std::optional<bool> flag(const json& args, const char* key) {
  const json* v = find(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> text(const json& args, const char* key) {
  const json* v = find(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::vector<std::string>> textList(const json& args, const char* key) {
  const json* v = find(args, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const json& e : *v) {
    // One non-string element makes the whole list absent rather than being filtered out.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

int days(const json& args, int maxDays) {
  auto given = integer(args, "sinceDays");
  if (!given) return maxDays;
  // sinceDays 0 or negative becomes 1, and 90 with maxDays 30 becomes 30.
  return std::max(1, std::min(*given, maxDays));
}

Visibility visibility(const json& args) {
  return Visibility(textList(args, "allow").value_or(std::vector<std::string>{}),
                    textList(args, "block").value_or(std::vector<std::string>{}));
}

}  // namespace messagesd::args

// NameResolver gives display names for handles and the contact directory, so the server never
// touches the contact store itself. NoNames answers nothing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace messagesd {

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // "authorized", "limited", "denied", "restricted" or "notDetermined".
  virtual std::string access() = 0;
  // Each asked handle that has a name, exactly as asked, to its display name.
  virtual std::map<std::string, std::string> names(const std::vector<std::string>& handles) = 0;
  // Entries {"name", "handles", ["nickname"]}; empty by default.
  virtual nlohmann::json directory() { return nlohmann::json::array(); }
};

class NoNames : public NameResolver {
 public:
  std::string access() override { return "notDetermined"; }
  std::map<std::string, std::string> names(const std::vector<std::string>&) override { return {}; }
};

}  // namespace messagesd

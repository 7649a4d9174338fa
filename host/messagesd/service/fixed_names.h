// FixedNames answers names from a fixed table given at construction: handle → name, stored by
// handle key, so a number asked in any notation finds the name given for another. When two
// given handles share a key, one of their names survives (which one is not defined).
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/name_resolver.h"

namespace messagesd {

class FixedNames : public NameResolver {
 public:
  explicit FixedNames(const std::map<std::string, std::string>& names);

  std::string access() override { return "authorized"; }
  std::map<std::string, std::string> names(const std::vector<std::string>& handles) override;

 private:
  std::unordered_map<std::string, std::string> map_;
};

}  // namespace messagesd

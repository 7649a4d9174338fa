/*
 * Keys the given table once at construction; lookups key each asked handle the same way and answer
 * under the handle as asked, leaving unknown ones out.
 */
#include "service/fixed_names.h"

#include "store/handles.h"

namespace messagesd {

FixedNames::FixedNames(const std::map<std::string, std::string>& names) {
  for (const auto& [handle, name] : names) map_[Handles::key(handle)] = name;
}

std::map<std::string, std::string> FixedNames::names(const std::vector<std::string>& handles) {
  std::map<std::string, std::string> answer;
  for (const auto& handle : handles) {
    auto it = map_.find(Handles::key(handle));
    if (it != map_.end()) answer.emplace(handle, it->second);
  }
  return answer;
}

}  // namespace messagesd

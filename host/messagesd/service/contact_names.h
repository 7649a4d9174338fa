// ContactNames resolves handles to names from the user's contact folder (platform/contacts.h),
// whose permission word it passes on. Names and the directory come from an in-memory cache
// that is rebuilt at most once an hour, on the first call that needs it; handles are matched
// by Handles::key. Shared by all threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/name_resolver.h"

namespace messagesd {

class ContactNames : public NameResolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // $HOME/.local/share/contacts.
  static std::string defaultFolder();

  explicit ContactNames(std::string folder = defaultFolder(), Clock now = std::chrono::steady_clock::now);

  std::string access() override;
  std::map<std::string, std::string> names(const std::vector<std::string>& handles) override;
  nlohmann::json directory() override;

 private:
  // Called with lock_ held.
  void reloadIfStale();
  void load();

  const std::string folder_;
  Clock now_;
  std::mutex lock_;
  std::unordered_map<std::string, std::string> map_;
  nlohmann::json entries_ = nlohmann::json::array();
  std::optional<std::chrono::steady_clock::time_point> loaded_;
};

}  // namespace messagesd

// ContactNames resolves handles to names from the user's contact folder (platform/contacts.h),
// whose permission word it passes on. Names and the directory come from an in-memory table that
// is rebuilt at most once an hour, by the first call that finds it stale; handles are matched by
// Handles::key. Shared by all threads.
//
// The rebuild runs outside the lock and swaps the new table in at its end, so a call that comes
// meanwhile answers from the table in place without waiting; only one rebuild runs at a time.
// Before the first table exists there is nothing to answer from: a call then waits for the first
// load rather than answer as if the user had no contacts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/contacts.h"
#include "platform/name_resolver.h"

namespace messagesd {

class ContactNames : public NameResolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Reads the contacts of a folder: readContactFolder, or what a test puts in its place.
  using FolderReader = std::function<std::vector<ContactEntry>(const std::string& folder)>;

  // $HOME/.local/share/contacts.
  static std::string defaultFolder();

  explicit ContactNames(std::string folder = defaultFolder(), Clock now = std::chrono::steady_clock::now,
                        FolderReader read = readContactFolder);

  std::string access() override;
  std::map<std::string, std::string> names(const std::vector<std::string>& handles) override;
  nlohmann::json directory() override;

 private:
  struct Table {
    std::unordered_map<std::string, std::string> names;  // handle key -> name
    nlohmann::json entries = nlohmann::json::array();
  };

  // The table to answer from, rebuilt first when it is stale and no other call is rebuilding it.
  std::shared_ptr<const Table> current();
  std::shared_ptr<const Table> load() const;

  const std::string folder_;
  Clock now_;
  FolderReader read_;
  std::mutex lock_;
  std::condition_variable reloaded_;
  // Guarded by lock_.
  std::shared_ptr<const Table> table_;  // none before the first load ended
  std::optional<std::chrono::steady_clock::time_point> loaded_;  // when the last rebuild began
  bool reloading_ = false;
};

}  // namespace messagesd

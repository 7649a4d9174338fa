/*
 * Answers handle-to-name lookups and the contact directory from one immutable table that current()
 * hands out as a shared_ptr, so a caller keeps reading its table even after a rebuild swaps in
 * another. Every public answer first checks the folder's permission word and returns empty unless
 * it is "authorized" or "limited". A rebuild reads the folder through read_ outside the lock, and
 * threads waiting on reloaded_ are woken when it ends.
 */
#include "service/contact_names.h"

#include "platform/contacts.h"
#include "store/handles.h"

namespace messagesd {

namespace {

constexpr auto kReloadAfter = std::chrono::seconds(3600);

bool granted(const std::string& word) { return word == "authorized" || word == "limited"; }

}  // namespace

std::string ContactNames::defaultFolder() { return defaultContactFolder(); }

ContactNames::ContactNames(std::string folder, Clock now, FolderReader read)
    : folder_(std::move(folder)), now_(std::move(now)), read_(std::move(read)) {}

std::string ContactNames::access() { return contactFolderAccess(folder_); }

std::map<std::string, std::string> ContactNames::names(const std::vector<std::string>& handles) {
  std::map<std::string, std::string> answer;
  if (!granted(access())) return answer;
  const auto table = current();
  for (const auto& handle : handles) {
    auto it = table->names.find(Handles::key(handle));
    if (it != table->names.end()) answer.emplace(handle, it->second);
  }
  return answer;
}

nlohmann::json ContactNames::directory() {
  if (!granted(access())) return nlohmann::json::array();
  return current()->entries;
}

std::shared_ptr<const ContactNames::Table> ContactNames::current() {
  static const auto kNone = std::make_shared<const Table>();
  std::unique_lock<std::mutex> hold(lock_);
  const auto now = now_();
  // No rebuild while one runs or while the last began at most an hour ago: a rebuild begun at t is
  // next repeated by the first call after t + 3600 s.
  if (reloading_ || (loaded_ && now - *loaded_ <= kReloadAfter)) {
    // Waits only while no table exists and a rebuild runs; if the first load failed, kNone, an
    // empty table, is answered.
    reloaded_.wait(hold, [&] { return table_ || !reloading_; });
    return table_ ? table_ : kNone;
  }
  // Stamped first, so a folder that fails to read is not read again before the hour is over.
  loaded_ = now;
  reloading_ = true;
  hold.unlock();
  struct Done {
    ContactNames& self;
    std::shared_ptr<const Table> table;
    // Runs even when load() throws, so reloading_ is always cleared and waiters woken; a failed
    // load leaves the old table in place.
    ~Done() {
      {
        std::lock_guard<std::mutex> again(self.lock_);
        if (table) self.table_ = table;
        self.reloading_ = false;
      }
      self.reloaded_.notify_all();
    }
  } done{*this, nullptr};
  done.table = load();
  return done.table;
}

std::shared_ptr<const ContactNames::Table> ContactNames::load() const {
  auto table = std::make_shared<Table>();
  for (const ContactEntry& contact : read_(folder_)) {
    for (const auto& handle : contact.handles) table->names[Handles::key(handle)] = contact.name;
    nlohmann::json entry = {{"name", contact.name}, {"handles", contact.handles}};
    if (!contact.nickname.empty() && contact.nickname != contact.name) entry["nickname"] = contact.nickname;
    table->entries.push_back(std::move(entry));
  }
  return table;
}

}  // namespace messagesd

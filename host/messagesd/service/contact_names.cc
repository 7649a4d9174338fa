#include "service/contact_names.h"

#include "platform/contacts.h"
#include "store/handles.h"

namespace messagesd {

namespace {

constexpr auto kReloadAfter = std::chrono::seconds(3600);

bool granted(const std::string& word) { return word == "authorized" || word == "limited"; }

}  // namespace

std::string ContactNames::defaultFolder() { return defaultContactFolder(); }

ContactNames::ContactNames(std::string folder, Clock now) : folder_(std::move(folder)), now_(std::move(now)) {}

std::string ContactNames::access() { return contactFolderAccess(folder_); }

std::map<std::string, std::string> ContactNames::names(const std::vector<std::string>& handles) {
  std::map<std::string, std::string> answer;
  if (!granted(access())) return answer;
  std::lock_guard<std::mutex> hold(lock_);
  reloadIfStale();
  for (const auto& handle : handles) {
    auto it = map_.find(Handles::key(handle));
    if (it != map_.end()) answer.emplace(handle, it->second);
  }
  return answer;
}

nlohmann::json ContactNames::directory() {
  if (!granted(access())) return nlohmann::json::array();
  std::lock_guard<std::mutex> hold(lock_);
  reloadIfStale();
  return entries_;
}

void ContactNames::reloadIfStale() {
  if (!loaded_ || now_() - *loaded_ > kReloadAfter) load();
}

void ContactNames::load() {
  // Stamped first, so a folder that fails to read is not read again before the hour is over.
  loaded_ = now_();
  std::unordered_map<std::string, std::string> map;
  nlohmann::json entries = nlohmann::json::array();
  for (const ContactEntry& contact : readContactFolder(folder_)) {
    for (const auto& handle : contact.handles) map[Handles::key(handle)] = contact.name;
    nlohmann::json entry = {{"name", contact.name}, {"handles", contact.handles}};
    if (!contact.nickname.empty() && contact.nickname != contact.name) entry["nickname"] = contact.nickname;
    entries.push_back(std::move(entry));
  }
  map_ = std::move(map);
  entries_ = std::move(entries);
}

}  // namespace messagesd

#include "core/contact_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/handles.h"

namespace messagesd {

namespace {

constexpr auto kReloadAfter = std::chrono::seconds(3600);

bool granted(const std::string& word) { return word == "authorized" || word == "limited"; }

bool isCardFile(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".vcf";
}

}  // namespace

std::string ContactNames::defaultFolder() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/contacts";
}

ContactNames::ContactNames(std::string folder, Clock now) : folder_(std::move(folder)), now_(std::move(now)) {}

std::string ContactNames::access() {
  struct stat st;
  if (::stat(folder_.c_str(), &st) != 0) return errno == EACCES ? "denied" : "notDetermined";
  if (!S_ISDIR(st.st_mode)) return "notDetermined";
  return ::faccessat(AT_FDCWD, folder_.c_str(), R_OK | X_OK, AT_EACCESS) == 0 ? "authorized" : "denied";
}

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

  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (isCardFile(it->path()) && it->is_regular_file(ec)) files.push_back(it->path());
  }
  // The folder has no order of its own; file names give a stable one.
  std::sort(files.begin(), files.end());

  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    for (const ContactCard& card : parseVCards(text.str())) {
      std::string name = contactName(card);
      if (name.empty()) continue;
      nlohmann::json handles = nlohmann::json::array();
      for (const auto* list : {&card.phones, &card.emails}) {
        for (const auto& handle : *list) {
          map[Handles::key(handle)] = name;
          handles.push_back(handle);
        }
      }
      if (handles.empty()) continue;
      nlohmann::json entry = {{"name", name}, {"handles", std::move(handles)}};
      if (!card.nickname.empty() && card.nickname != name) entry["nickname"] = card.nickname;
      entries.push_back(std::move(entry));
    }
  }
  map_ = std::move(map);
  entries_ = std::move(entries);
}

}  // namespace messagesd

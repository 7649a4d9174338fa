#include "platform/contacts.h"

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

#include "platform/vcard.h"

namespace messagesd {

namespace {

bool isCardFile(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".vcf";
}

}  // namespace

std::string defaultContactFolder() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/contacts";
}

std::string contactFolderAccess(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return errno == EACCES ? "denied" : "notDetermined";
  if (!S_ISDIR(st.st_mode)) return "notDetermined";
  return ::faccessat(AT_FDCWD, folder.c_str(), R_OK | X_OK, AT_EACCESS) == 0 ? "authorized" : "denied";
}

std::vector<ContactEntry> readContactFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (isCardFile(it->path()) && it->is_regular_file(ec)) files.push_back(it->path());
  }
  // The folder has no order of its own; file names give a stable one.
  std::sort(files.begin(), files.end());

  std::vector<ContactEntry> entries;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    for (const ContactCard& card : parseVCards(text.str())) {
      ContactEntry entry{contactName(card), {}, card.nickname};
      if (entry.name.empty()) continue;
      for (const auto* list : {&card.phones, &card.emails}) {
        entry.handles.insert(entry.handles.end(), list->begin(), list->end());
      }
      if (entry.handles.empty()) continue;
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace messagesd

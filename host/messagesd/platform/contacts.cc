#include "platform/contacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/descriptors.h"
#include "platform/vcard.h"

namespace messagesd {

namespace {

bool isCardFile(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".vcf";
}

// The bytes of the regular file `name` in the folder `dir`, or nothing when it is a link, not a
// regular file, or bigger than kMaxContactFileBytes (also when it grew so while being read).
std::optional<std::string> readCardFile(int dir, const std::string& name) {
  auto fits = [](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size <= kMaxContactFileBytes; };
  // Looked at before it is opened, so that nothing else is opened at all; and again once opened,
  // since the entry may have been swapped in between (which the open then cannot block on).
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !fits(st)) return std::nullopt;
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !fits(st)) return std::nullopt;
  // The file may have grown since: never more than one byte past the limit is read.
  return readUpTo(fd.get(), static_cast<size_t>(kMaxContactFileBytes));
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
  std::vector<ContactEntry> entries;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return entries;
  std::vector<std::string> files;
  {
    // The listing has a descriptor of its own; `dir` stays for opening its entries.
    UniqueFd listed(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    DIR* d = listed ? ::fdopendir(listed.get()) : nullptr;
    if (!d) return entries;
    (void)listed.release();  // the listing owns it now
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && isCardFile(name)) files.push_back(std::move(name));
    }
    ::closedir(d);
  }
  // The folder has no order of its own; file names give a stable one.
  std::sort(files.begin(), files.end());

  for (const auto& file : files) {
    auto text = readCardFile(dir.get(), file);
    if (!text) continue;
    for (const ContactCard& card : parseVCards(*text)) {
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

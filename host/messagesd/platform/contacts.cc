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

#include "platform/vcard.h"

namespace messagesd {

namespace {

bool isCardFile(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".vcf";
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void release() { fd_ = -1; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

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
  // Read to the end, but never more than one byte past the limit: the file may have grown.
  constexpr size_t kMax = kMaxContactFileBytes;
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (got > kMax) return std::nullopt;
      text.resize(std::min(2 * got, kMax + 1));
    }
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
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
    listed.release();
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

#include "files/downloads.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "app_handle.h"
#include "files/files.h"
#include "platform/process.h"
#include "platform/utf8_text.h"

namespace zelk::files {
namespace {

namespace fs = std::filesystem;

constexpr size_t kNameLimit = 120;
constexpr int kNameAttempts = 16;
constexpr const char* kTempSuffix = ".zelkdownload";

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void trim(std::u32string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isWhiteSpace(text[begin])) ++begin;
  while (end > begin && isWhiteSpace(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
}

fs::path tempOf(const fs::path& final) { return fs::path(final.string() + kTempSuffix); }

bool reportsOn(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool entryAt(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A name is taken when its file exists or a download in progress writes its temporary file.
bool takenForBegin(const fs::path& path) { return reportsOn(path) || entryAt(tempOf(path)); }
bool occupied(const fs::path& path) { return entryAt(path) || reportsOn(path); }
bool takenForFinish(const fs::path& path) { return occupied(path) || entryAt(tempOf(path)); }

// Standard padded base64; none and `error` set to what is wrong with it.
std::optional<std::string> decodeBase64(const std::string& text, std::string* error) {
  if (sodium_init() < 0) {
    *error = "base64 decoder unavailable";
    return std::nullopt;
  }
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0) {
    out.resize(length);
    return out;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '/' && c != '=') {
      *error = "invalid base64: byte " + std::to_string(c) + " at offset " + std::to_string(i);
      return std::nullopt;
    }
  }
  *error = text.size() % 4 ? "invalid base64: length is not a multiple of 4" : "invalid base64: bad padding";
  return std::nullopt;
}

}  // namespace

std::string cleanName(const std::string& name) {
  std::u32string text = decodeUtf8(name);
  size_t cut = text.find_last_of(U"/\\");
  if (cut != std::u32string::npos) text = text.substr(cut + 1);
  for (auto& c : text) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U':') c = U'_';
  }
  trim(text);
  // Dots and white space are taken off the front until neither is left, so that no cleaned name
  // is hidden or names the folder itself or its parent (". .." would otherwise end as "..").
  for (;;) {
    size_t dots = 0;
    while (dots < text.size() && text[dots] == U'.') ++dots;
    text.erase(0, dots);
    size_t before = text.size();
    trim(text);
    if (dots == 0 && text.size() == before) break;
  }
  if (text.size() > kNameLimit) text.resize(kNameLimit);
  if (text.empty()) return "file";
  return encodeUtf8(text);
}

fs::path uniqueIn(const fs::path& folder, const std::string& name, const std::function<bool(const fs::path&)>& taken) {
  auto isTaken = taken ? taken : reportsOn;
  fs::path first = folder / name;
  if (!isTaken(first)) return first;
  size_t dot = name.rfind('.');
  std::string stem = name, extension;
  if (dot != std::string::npos && dot >= 1) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  for (int n = 2; n <= 9999; ++n) {
    fs::path candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!isTaken(candidate)) return candidate;
  }
  return folder / (stem + " (" + std::to_string(::getpid()) + ")" + extension);
}

fs::path downloadsFolder() {
  const char* home = std::getenv("HOME");
  return home ? fs::path(home) / "Downloads" : fs::path("Downloads");
}

std::optional<uint32_t> Files::beginDownload(const std::string& name, uint64_t size, std::string* error) {
  if (size > kDownloadLimit) {
    *error = kTooBigText;
    return std::nullopt;
  }
  fs::path folder = downloadsFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    *error = systemErrorText(ec.value());
    return std::nullopt;
  }
  const std::string cleaned = cleanName(name);
  auto download = std::make_unique<Download>();
  // The temporary file is made new, never reused: a second download of the same name, or a name
  // made meanwhile by someone else, moves on to the next free name.
  for (int attempt = 0; attempt < kNameAttempts && download->fd < 0; ++attempt) {
    download->finalPath = uniqueIn(folder, cleaned, takenForBegin);
    download->tempPath = tempOf(download->finalPath);
    download->fd = ::open(download->tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (download->fd < 0 && errno != EEXIST) break;
  }
  if (download->fd < 0) {
    *error = systemErrorText(errno);
    return std::nullopt;
  }
  const uint32_t id = downloadId_.fetch_add(1) + 1;
  std::lock_guard<std::mutex> guard(downloadsLock_);
  downloads_[id] = std::move(download);
  return id;
}

std::optional<std::string> Files::appendDownload(uint32_t id, const std::string& base64) {
  std::string error;
  auto bytes = decodeBase64(base64, &error);
  if (!bytes) return error;
  std::lock_guard<std::mutex> guard(downloadsLock_);
  auto it = downloads_.find(id);
  if (it == downloads_.end()) return std::string(kNoDownloadText);
  struct stat st;
  uint64_t current = ::fstat(it->second->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (current + bytes->size() > kDownloadLimit) return std::string(kTooBigText);
  if (int failure = writeAll(it->second->fd, *bytes)) return systemErrorText(failure);
  return std::nullopt;
}

std::optional<std::string> Files::finishDownload(uint32_t id, std::string* error) {
  std::unique_ptr<Download> download;
  {
    std::lock_guard<std::mutex> guard(downloadsLock_);
    auto it = downloads_.find(id);
    if (it == downloads_.end()) {
      *error = kNoDownloadText;
      return std::nullopt;
    }
    download = std::move(it->second);
    downloads_.erase(it);
  }
  if (::fsync(download->fd) != 0) {
    *error = systemErrorText(errno);
    return std::nullopt;  // the temporary file stays
  }
  ::close(download->fd);
  download->fd = -1;
  fs::path final = download->finalPath;
  fs::path parent = final.has_parent_path() ? final.parent_path() : fs::path("/");
  // Never over a file that appeared meanwhile: the rename itself refuses to replace one, and the
  // next free name is taken instead.
  for (int attempt = 0;; ++attempt) {
    if (occupied(final)) final = uniqueIn(parent, final.filename().string(), takenForFinish);
    if (::renameat2(AT_FDCWD, download->tempPath.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0) break;
    int code = errno;
    if (code == EEXIST && attempt + 1 < kNameAttempts) continue;
    if (code == EINVAL || code == ENOSYS) {  // a file system without the no-replace rename
      if (::rename(download->tempPath.c_str(), final.c_str()) == 0) break;
      code = errno;
    }
    *error = systemErrorText(code);
    return std::nullopt;
  }
  std::lock_guard<std::mutex> guard(writtenLock_);
  written_.insert(pathKey(final.string()));
  return final.string();
}

void Files::abortDownload(uint32_t id) {
  std::unique_ptr<Download> download;
  {
    std::lock_guard<std::mutex> guard(downloadsLock_);
    auto it = downloads_.find(id);
    if (it == downloads_.end()) return;
    download = std::move(it->second);
    downloads_.erase(it);
  }
  std::error_code ec;
  fs::remove(download->tempPath, ec);
}

std::optional<std::string> Files::written(const std::string& path) {
  std::lock_guard<std::mutex> guard(writtenLock_);
  if (written_.count(pathKey(path))) return std::nullopt;
  return std::string(kNotSavedText);
}

std::optional<std::string> Files::openSaved(const std::string& path) {
  if (auto refusal = written(path)) return refusal;
  return hooks_.open(path);
}

std::optional<std::string> Files::revealSaved(const std::string& path) {
  if (auto refusal = written(path)) return refusal;
  return hooks_.reveal(path);
}

CommandResult downloadBeginCommand(const CommandCall& call) {
  std::string name = args::text(call, "name");
  uint64_t size = args::u64(call, "size");
  std::string error;
  auto id = call.app.files().beginDownload(name, size, &error);
  return id ? CommandResult::success(*id) : CommandResult::failure(error);
}

CommandResult downloadAppendCommand(const CommandCall& call) {
  uint32_t id = args::u32(call, "id");
  std::string data = args::text(call, "data");
  auto error = call.app.files().appendDownload(id, data);
  return error ? CommandResult::failure(*error) : CommandResult::success();
}

CommandResult downloadFinishCommand(const CommandCall& call) {
  uint32_t id = args::u32(call, "id");
  std::string error;
  auto path = call.app.files().finishDownload(id, &error);
  return path ? CommandResult::success(*path) : CommandResult::failure(error);
}

CommandResult downloadAbortCommand(const CommandCall& call) {
  call.app.files().abortDownload(args::u32(call, "id"));
  return CommandResult::success();
}

CommandResult pathOpenCommand(const CommandCall& call) {
  auto error = call.app.files().openSaved(args::text(call, "path"));
  return error ? CommandResult::failure(*error) : CommandResult::success();
}

CommandResult pathRevealCommand(const CommandCall& call) {
  auto error = call.app.files().revealSaved(args::text(call, "path"));
  return error ? CommandResult::failure(*error) : CommandResult::success();
}

}  // namespace zelk::files

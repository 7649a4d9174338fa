#include "files/files.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "app_handle.h"
#include "platform/file_io.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "platform/utf8_text.h"
#include "shell.h"

namespace zelk::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void ensureSodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until `want` bytes or the end; false with errno set on a failed read.
bool readUpTo(int fd, std::string& out, size_t want) {
  size_t got = 0;
  out.resize(want);
  while (got < want) {
    ssize_t n = ::read(fd, out.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

}  // namespace

Files::Files(Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.open) hooks_.open = [](const std::string& path) { return Opener().open(path); };
  if (!hooks_.reveal) hooks_.reveal = [](const std::string& path) { return Opener().reveal(path); };
}

Files::~Files() = default;

Files::Download::~Download() {
  if (fd >= 0) ::close(fd);
}

std::string pathKey(const std::string& path) {
  std::string key;
  const bool absolute = !path.empty() && path[0] == '/';
  size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // A "." counts only as the first component of a relative path.
    if (!part.empty() && (part != "." || (first && !absolute))) {
      if (!key.empty() || absolute) key += '/';
      key += part;
    }
    if (!part.empty()) first = false;
    start = end + 1;
  }
  if (absolute && key.empty()) key = "/";
  return key;
}

nlohmann::ordered_json Handed::toJson() const {
  nlohmann::ordered_json out;
  out["path"] = path;
  out["name"] = name;
  out["size"] = size;
  return out;
}

void Files::record(const std::vector<Handed>& files) {
  std::lock_guard<std::mutex> handedGuard(handedLock_);
  std::lock_guard<std::mutex> pendingGuard(pendingLock_);
  for (const auto& file : files) {
    handed_.insert(pathKey(file.path));
    pending_.push_back(file);
  }
}

std::vector<Handed> Files::take() {
  std::lock_guard<std::mutex> guard(pendingLock_);
  std::vector<Handed> out;
  out.swap(pending_);
  return out;
}

void Files::forget(const std::string& path) {
  std::lock_guard<std::mutex> guard(handedLock_);
  handed_.erase(pathKey(path));
}

std::optional<std::string> Files::allowed(const std::string& path) {
  std::lock_guard<std::mutex> guard(handedLock_);
  if (handed_.count(pathKey(path))) return std::nullopt;
  return std::string(kNotHandedText);
}

void handed(App& app, const std::vector<std::string>& paths) {
  std::vector<Handed> kept;
  std::set<std::string> seen;
  for (const auto& given : paths) {
    // The system takes a path up to its first NUL: such a text names another file than it shows.
    if (given.empty() || given.find('\0') != std::string::npos) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(given), ec);
    if (ec || !fs::is_regular_file(canonical, ec) || ec) continue;
    std::string text = canonical.string();
    if (!seen.insert(pathKey(text)).second) continue;
    Handed file;
    file.path = text;
    file.name = lossyUtf8(canonical.filename().string());
    if (file.name.empty()) file.name = "file";
    uintmax_t size = fs::file_size(canonical, ec);
    file.size = ec ? 0 : static_cast<uint64_t>(size);
    kept.push_back(std::move(file));
  }
  if (kept.empty()) return;
  Files& files = app.files();
  files.record(kept);
  if (files.hooks().showChat) files.hooks().showChat(app);
  app.shell().emitTo("chat", "files-handed", nullptr);
}

std::optional<std::string> readChunk(const std::string& path, uint64_t offset, uint64_t length, std::string* error) {
  ensureSodium();
  Fd fd(openRegularFile(path, nullptr, error));
  if (fd.get() < 0) return std::nullopt;
  // Offsets past what the system can seek to fail the seek, as any other bad offset.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    if (error) *error = systemErrorText(offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ? EINVAL : errno);
    return std::nullopt;
  }
  std::string bytes;
  if (!readUpTo(fd.get(), bytes, static_cast<size_t>(std::min(length, kChunkLimit)))) {
    if (error) *error = systemErrorText(errno);
    return std::nullopt;
  }
  if (bytes.empty()) return std::string();
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> sha256File(const std::string& path, std::string* error) {
  ensureSodium();
  Fd fd(openRegularFile(path, nullptr, error));
  if (fd.get() < 0) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::string block;
  for (;;) {
    if (!readUpTo(fd.get(), block, kChunkLimit)) {
      if (error) *error = systemErrorText(errno);
      return std::nullopt;
    }
    if (block.empty()) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(block.data()), block.size());
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

CommandResult takeCommand(const CommandCall& call) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& file : call.app.files().take()) list.push_back(file.toJson());
  return CommandResult::success(std::move(list));
}

CommandResult chunkCommand(const CommandCall& call) {
  std::string path = args::text(call, "path");
  uint64_t offset = args::u64(call, "offset");
  uint64_t length = args::u64(call, "length");
  if (auto refusal = call.app.files().allowed(path)) return CommandResult::failure(*refusal);
  std::string error;
  auto data = readChunk(path, offset, length, &error);
  if (!data) return CommandResult::failure(error);
  return CommandResult::success(*data);
}

CommandResult hashCommand(const CommandCall& call) {
  std::string path = args::text(call, "path");
  if (auto refusal = call.app.files().allowed(path)) return CommandResult::failure(*refusal);
  std::string error;
  auto digest = sha256File(path, &error);
  if (!digest) return CommandResult::failure(error);
  return CommandResult::success(*digest);
}

CommandResult forgetCommand(const CommandCall& call) {
  call.app.files().forget(args::text(call, "path"));
  return CommandResult::success();
}

}  // namespace zelk::files

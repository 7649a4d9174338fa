#include "service/socket_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/helper_error.h"

namespace messagesd {
namespace {

// Creates every missing folder above `path`, each with exactly 0700; existing folders keep
// their bits.
void makeParentFolders(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::filesystem::path built;
  for (const auto& part : parent) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) {
      // mkdir honours the umask; the folder must end up exactly 0700.
      ::chmod(built.c_str(), 0700);
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    throw std::filesystem::filesystem_error("can't create folder", built,
                                            std::error_code(err, std::generic_category()));
  }
}

bool isTransientAcceptError(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO;
}

// Resource shortages: the next try may succeed once a connection has closed.
bool isResourceAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

void removeSocketFile(const std::string& path, const std::optional<FileIdentity>& only) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (only && !(*only == FileIdentity{st.st_dev, st.st_ino})) return;
  ::unlink(path.c_str());
}

bool peerIsSameUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::getuid();
}

std::unique_ptr<SocketListener> SocketListener::open(const std::string& path) {
  // The length is checked first so that a path that can never work touches nothing.
  if (path.size() > kMaxPathBytes) throw HelperError("bad_request", "socket path too long: " + path);
  makeParentFolders(path);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw HelperError("db", "socket() failed: " + std::to_string(errno));
  std::unique_ptr<SocketListener> listener(new SocketListener(fd));

  removeSocketFile(path);

  // An empty path names no file; Linux would bind an address outside the file system instead.
  if (path.empty()) throw HelperError("db", "bind  failed: " + std::string(std::strerror(ENOENT)));

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  mode_t previous = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::umask(previous);
  if (rc != 0) throw HelperError("db", "bind " + path + " failed: " + std::strerror(err));

  ::chmod(path.c_str(), 0600);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) listener->file_ = FileIdentity{st.st_dev, st.st_ino};
  if (::listen(fd, kBacklog) != 0) {
    err = errno;
    throw HelperError("db", "listen failed: " + std::to_string(err));
  }
  return listener;
}

SocketListener::~SocketListener() {
  if (fd_ >= 0) ::close(fd_);
}

void SocketListener::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void SocketListener::acceptLoop(const std::function<bool()>& keepGoing,
                                const std::function<void(int)>& onPeer) {
  while (keepGoing()) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (isTransientAcceptError(err)) continue;
      if (isResourceAcceptError(err)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;  // shut down (EINVAL) or a broken socket
    }
    if (!peerIsSameUser(fd)) {
      ::close(fd);
      continue;
    }
    onPeer(fd);
  }
}

}  // namespace messagesd

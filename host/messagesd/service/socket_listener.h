// SocketListener owns the listening Unix-domain stream socket of the server: it makes the
// socket file (folder 0700, socket 0600, at most 103 bytes of path), accepts clients, and lets
// through only peers that run as this process's real user. Only a socket is ever removed at
// the socket path; any other file there makes the bind fail.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace messagesd {

// Which file a path named when we looked: device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class SocketListener {
 public:
  static constexpr size_t kMaxPathBytes = 103;
  static constexpr int kBacklog = 16;

  // Checks the path's length, creates the missing folders (0700 each), replaces a stale
  // socket, binds (socket 0600) and listens. Throws HelperError ("bad_request" for a path too
  // long, "db" for socket, bind and listen failures) or std::filesystem::filesystem_error when a
  // folder cannot be created.
  static std::unique_ptr<SocketListener> open(const std::string& path);

  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  // Accepts until the socket is shut down or `keepGoing` says no. Every accepted peer of this
  // user is handed to `onPeer`, which takes over the descriptor; others are closed unseen.
  // Running out of descriptors or buffers pauses and retries instead of giving up.
  void acceptLoop(const std::function<bool()>& keepGoing, const std::function<void(int)>& onPeer);

  // Wakes a blocked accept and refuses new clients; the descriptor closes with the object.
  void shutdown();

  int fd() const { return fd_; }
  // The socket file this listener bound, as it was right after the bind.
  const std::optional<FileIdentity>& file() const { return file_; }

 private:
  explicit SocketListener(int fd) : fd_(fd) {}
  int fd_;
  std::optional<FileIdentity> file_;
};

// Removes the file at `path` only when it is a socket and, when `only` is given, that very
// file: a server that binds the path later keeps its socket. Errors are ignored.
void removeSocketFile(const std::string& path, const std::optional<FileIdentity>& only = std::nullopt);

// True when the peer of `fd` runs as this process's real user.
bool peerIsSameUser(int fd);

}  // namespace messagesd

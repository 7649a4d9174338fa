// Pieces for tests of the socket server: short scratch folders under /tmp (socket paths have a
// 103-byte limit), a scripted request handler that records what it was asked, and a server run
// in a forked child, optionally as another user or with few descriptors.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/request_handler.h"
#include "service/server.h"

namespace messagesd::testing {

// A fresh folder /tmp/msd-XXXXXX, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Ops: "echo" returns {op, args}; "fail" throws HelperError(args.code, args.message);
// "throw" throws std::runtime_error(args.message); "sleep" waits args.ms and returns {};
// "hold" waits until release() and returns {}; "badText" returns a string that is not UTF-8;
// anything else is "unknown op <op>". "watch" answers {rowId: 7} and records the call.
class ScriptedHandler : public RequestHandler {
 public:
  nlohmann::json handle(const std::string& op, const nlohmann::json& args) override;
  void startWatch(const nlohmann::json& id, const nlohmann::json& args,
                  const std::shared_ptr<Connection>& connection) override;

  std::vector<std::string> ops() const;
  std::shared_ptr<Connection> lastWatchConnection() const;
  // Waits until a "hold" request is being handled; false when none came within the patience.
  bool waitUntilHolding();
  // Lets every "hold" request, current and later, finish.
  void release();

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> ops_;
  std::shared_ptr<Connection> watchConnection_;
  int holding_ = 0;
  bool released_ = false;
};

// A config for tests: the socket at `socketPath`, database `dbPath`, short polls.
Server::Config testConfig(const std::string& socketPath, const std::string& dbPath = "/nonexistent/chat.db",
                          double pollInterval = 0.02);

// Runs a ScriptedHandler server in a forked child until destroyed (SIGKILL and reap).
struct ChildOptions {
  std::optional<uid_t> uid;  // drop to this user (and `gid`) before starting
  std::optional<gid_t> gid;
  std::optional<int> spareFiles;  // descriptors left free for connections, set after start
};

class ForkedServer {
 public:
  ForkedServer(const std::string& socketPath, ChildOptions options);
  ~ForkedServer();
  ForkedServer(const ForkedServer&) = delete;
  ForkedServer& operator=(const ForkedServer&) = delete;
  // True once the child reported that it listens (false when it failed to start).
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Runs `body` in a forked child under `uid`/`gid`; the child's exit code (body's return value),
// or -1 when it died otherwise.
int runAsUser(uid_t uid, gid_t gid, const std::function<int()>& body);

}  // namespace messagesd::testing

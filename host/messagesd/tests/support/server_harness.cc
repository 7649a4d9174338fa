#include "tests/support/server_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/helper_error.h"
#include "service/connection.h"
#include "tests/support/patience.h"
#include "tests/support/socket_client.h"

namespace messagesd::testing {

using nlohmann::json;

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/msd-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // A server thread that is just ending may still add or hold a file for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (!std::filesystem::exists(path_, error)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

json ScriptedHandler::handle(const std::string& op, const json& args) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ops_.push_back(op);
  }
  if (op == "hold") {
    std::unique_lock<std::mutex> guard(lock_);
    ++holding_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return released_; });
    --holding_;
    return json::object();
  }
  if (op == "echo") return json{{"op", op}, {"args", args}};
  if (op == "fail") throw HelperError(args.value("code", "x"), args.value("message", ""));
  if (op == "throw") throw std::runtime_error(args.value("message", "boom"));
  if (op == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
    return json::object();
  }
  if (op == "badText") return json{{"text", std::string("ok\xff\xfe")}};
  throw HelperError("bad_request", "unknown op " + op);
}

void ScriptedHandler::startWatch(const json& id, const json&, const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ops_.push_back("watch");
    watchConnection_ = connection;
  }
  connection->send(json{{"id", id}, {"ok", true}, {"result", {{"rowId", 7}}}});
}

std::vector<std::string> ScriptedHandler::ops() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ops_;
}

std::shared_ptr<Connection> ScriptedHandler::lastWatchConnection() const {
  std::lock_guard<std::mutex> guard(lock_);
  return watchConnection_;
}

bool ScriptedHandler::waitUntilHolding() {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, kPatience, [&] { return holding_ > 0; });
}

void ScriptedHandler::release() {
  std::lock_guard<std::mutex> guard(lock_);
  released_ = true;
  changed_.notify_all();
}

Server::Config testConfig(const std::string& socketPath, const std::string& dbPath, double pollInterval) {
  return Server::Config(socketPath, dbPath, 30, pollInterval, 6, std::vector<std::string>{"/nonexistent"},
                        "/nonexistent/CallHistory.storedata");
}

ForkedServer::ForkedServer(const std::string& socketPath, ChildOptions options) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(pipeFds[0]);
    char status = 'x';
    try {
      if (options.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.gid) != 0)) ::_exit(3);
      if (options.uid && ::setuid(*options.uid) != 0) ::_exit(3);
      auto server = Server::make(testConfig(socketPath), std::make_shared<ScriptedHandler>());
      server->setLog([](const std::string&) {});
      server->start();
      if (options.spareFiles) {
        // One full exchange first, so that nothing on the serving path needs a descriptor of its
        // own for the first time under the limit.
        {
          SocketClient warm(socketPath);
          warm.call({{"id", 0}, {"op", "echo"}});
        }
        // Descriptors are handed out lowest first: the limit sits just above the lowest that
        // many free numbers (those open in between, inherited from the test, are not free).
        int spare = 0, below = 0;
        for (; spare < *options.spareFiles; ++below) {
          if (::fcntl(below, F_GETFD) < 0) ++spare;
        }
        rlim_t max = static_cast<rlim_t>(below);
        rlimit limit{max, max};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(5);
      }
      status = 'r';
      if (::write(pipeFds[1], &status, 1) != 1) ::_exit(4);
      for (;;) ::pause();
    } catch (...) {
      ssize_t ignored = ::write(pipeFds[1], &status, 1);
      (void)ignored;
      ::_exit(2);
    }
  }
  ::close(pipeFds[1]);
  char status = 0;
  ready_ = ::read(pipeFds[0], &status, 1) == 1 && status == 'r';
  ::close(pipeFds[0]);
}

ForkedServer::~ForkedServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

int runAsUser(uid_t uid, gid_t gid, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    int code = 101;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace messagesd::testing

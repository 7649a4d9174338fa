// serve: runs the socket server until a signal or the end of a watched process stops it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/modes.h"
#include "app/termination.h"
#include "base/helper_error.h"
#include "lifecycle/parent_watch.h"
#include "service/server.h"

namespace messagesd {
namespace {

constexpr double kPollInterval = 1.5;
constexpr int kSendsPerMinute = 6;

std::optional<std::vector<std::string>> attachmentRoots(const std::vector<std::string>& args) {
  // A custom database may bring its own attachment folder; without --db the option is ignored.
  auto root = arg(args, "--attachments-root");
  if (!arg(args, "--db") || !root) return std::nullopt;
  return std::vector<std::string>{*root};
}

std::optional<pid_t> processId(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = parseInt32(*text);
  if (!value) return std::nullopt;
  return static_cast<pid_t>(*value);
}

}  // namespace

int runServe(const Invocation& invocation, Console& console, const ServeParts& parts) {
  const auto socketPath = arg(invocation.args, "--socket");
  if (!socketPath) return fail(console, "serve needs --socket <path>", 2);
  // Before any decoder starts: no process of the user's without privileges (a decoder taken over
  // by what it read among them) reads the server's memory, environment or descriptors through
  // /proc.
  ::prctl(PR_SET_DUMPABLE, 0);

  Server::Config config(*socketPath, invocation.dbPath, requestedMaxDays(invocation.args), kPollInterval,
                        kSendsPerMinute, attachmentRoots(invocation.args));
  auto server = Server::make(config, parts.names, parts.sender, parts.transcriber);

  // In place before the socket exists, so a signal during start-up never leaves its file behind.
  removeSocketOnTermination(*socketPath);
  try {
    server->start();
  } catch (const HelperError& e) {
    return fail(console, e.description(), 2);
  } catch (const std::exception& e) {
    return fail(console, e.what(), 2);
  }
  if (auto file = server->socketFile()) socketBound(*file);

  std::weak_ptr<Server> weak = server;
  auto stopAndExit = [weak] {
    if (auto s = weak.lock()) s->stop();
    _exit(0);
  };
  if (auto pid = processId(arg(invocation.args, "--parent-pid"))) watchExit(*pid, stopAndExit);
  const char* supervisor = std::getenv("ZELK_MESSAGES_SUPERVISOR");
  if (auto pid = processId(supervisor ? std::optional<std::string>(supervisor) : std::nullopt)) {
    watchExit(*pid, stopAndExit);
  }
  watchParentExit(stopAndExit);

  console.err("zelk-messages " + std::string(helperVersion) + ": serving " + *socketPath + " (window " +
              std::to_string(server->config().maxDays) + " days)\n");
  server->logDecoders();
  for (;;) pause();
}

}  // namespace messagesd

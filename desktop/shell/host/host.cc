#include "host/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host_services.h"
#include "platform/process.h"
#include "platform/utf8_text.h"

namespace zelk {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kRunning = "Zelk is running";
constexpr const char* kNotAnswering = "Zelk isn't answering. Choose Restart Zelk from the menu bar.";
constexpr const char* kNotRunning = "Zelk isn't running. Choose Restart Zelk from the menu bar.";

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool connectWithin(int fd, uint16_t port, milliseconds limit) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
}

std::string toolOutput(const std::vector<std::string>& argv, const std::string& fallback) {
  RunResult r = runToEnd({argv, std::nullopt, Stream::Null, Stream::Pipe, Stream::Pipe});
  if (!r.started) return fallback;
  return std::string(trimWhitespace(lossyUtf8(r.out)));
}

void logLine(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string guiPath() {
  EnvReader env = processEnvironment();
  return env("HOME").value_or("") + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:" +
         env("PATH").value_or("");
}

std::string nowIso() { return toolOutput({"/bin/date", "-u", "+%Y-%m-%dT%H:%M:%SZ"}, ""); }

std::string uid() { return toolOutput({"/usr/bin/id", "-u"}, "501"); }

std::filesystem::path launchAgent(const std::string& label) {
  return host::launchAgentUnder(processEnvironment()("HOME").value_or(""), label);
}

DaemonStatus probeDaemon(uint16_t port, milliseconds readTimeout) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0 || !connectWithin(socket.fd(), port, milliseconds(500))) return {false, kNotRunning};

  int flags = ::fcntl(socket.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK);
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(readTimeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((readTimeout.count() % 1000) * 1000);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  static const char request[] = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  static_assert(sizeof request - 1 == 41);
  (void)::send(socket.fd(), request, sizeof request - 1, MSG_NOSIGNAL);

  char answer[64];
  ssize_t n;
  do {
    n = ::recv(socket.fd(), answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 4 && std::string_view(answer, 5) == "HTTP/") return {true, kRunning};
  return {false, kNotAnswering};
}

HostOutcome restartZelk(const Config& config) { return restartZelk(config, ServiceControl()); }

HostOutcome restartZelk(const Config& config, const ServiceControl& services) {
  if (!config.live) return {true, "Preview: Zelk wasn't restarted."};
  const std::string target = host::serviceTarget(uid(), host::kAgentLabel);
  LimitedRun r = services.restart(target);
  if (!r.started) {
    logLine("launchctl kickstart: " + r.error);
    return {false, kRestartFailed};
  }
  if (r.overran) {
    logLine("launchctl kickstart didn't answer within " + std::to_string(services.restartLimit().count()) +
            " ms; it was ended");
    return {false, kRestartFailed};
  }
  if (r.status != 0) {
    logLine("launchctl kickstart exited " + (r.status < 0 ? std::string("by a signal") : std::to_string(r.status)));
    return {false, kRestartFailed};
  }
  return {true, "Zelk restarted."};
}

std::vector<std::string> uninstallPlan(const Config& config) {
  return {
      "Stop Zelk's background services",
      "Remove Zelk's address from your Tailscale network. Your other Tailscale settings stay.",
      "Delete Zelk's saved keys and the phone's PIN from your Keychain",
      "Offer to export your workspace, then delete the phone, the Android files Zelk downloaded, and Zelk's data",
      "Data folder: " + config.stateDir.string(),
  };
}

std::optional<std::string> openLogs(const Config& config) { return openLogs(config, Opener()); }

std::optional<std::string> openLogs(const Config& config, const Opener& opener) {
  const std::filesystem::path logs = config.stateDir / host::kLogsFolder;
  // The host writes its first log only once it runs; until then there is no folder to open.
  std::error_code error;
  std::filesystem::create_directories(logs, error);
  if (error) return "Couldn't make the log folder " + logs.string() + ": " + systemErrorText(error.value());
  return opener.open(logs.string());
}

std::optional<std::string> openUrl(const std::string& url) { return openUrl(url, Opener()); }

std::optional<std::string> openUrl(const std::string& url, const Opener& opener) {
  return openUrl(url, opener, programsIn(processEnvironment()("PATH").value_or("")));
}

std::optional<std::string> openUrl(const std::string& url, const Opener& opener, const ProgramLookup& find) {
  bool accepted = false;
  for (const char* prefix : {"https://", "macappstore://", "x-apple.systempreferences:"})
    accepted = accepted || url.rfind(prefix, 0) == 0;
  if (!accepted) return "Zelk can't open that link.";
  auto target = linuxTarget(url, processEnvironment()("HOME").value_or(""), find);
  if (!target) return opener.open(url);
  if (!target->refusal.empty()) return target->refusal;
  if (!target->run.empty()) return opener.run(target->run, target->what);
  return opener.open(target->open);
}

}  // namespace zelk

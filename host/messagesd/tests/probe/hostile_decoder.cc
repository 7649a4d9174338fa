// A decoder taken over by a hostile file: it starts exactly as zelk-messages-decoder does (same
// arguments, same limits, same filter entered the same way), and then, for each request, does
// what the handed-over file tells it to try instead of decoding. The file is a JSON object:
//   {"attack": <name>, "server": pid, "bystander": pid, "canaries": [paths]}
// It answers every request as a document's text, carrying whatever it got hold of, so anything
// that escaped would reach the client. Attacks:
//   signal       a signal to the server and the bystander: through F_SETOWN/F_SETSIG and O_ASYNC,
//                kill, tkill, tgkill, sigqueue and a pidfd
//   limits       the server's and the bystander's descriptor limit, priority, CPU set, scheduler
//   descriptors  the server's descriptors through pidfd_getfd: a forged answer to each socket,
//                and each file cut to nothing
//   read         the server's environment and memory, and the canaries
//   outlive      clears its death signal, starts a session of its own, answers and stays on
//   terminal     types a command into the controlling terminal, its own and the server's
//   mode3        opens the handed-over file and the canaries with access mode 3 and O_TRUNC
//   nested       answers with 2 MB of nested arrays
//   ahead        answers, then queues forged answers for the requests to come
// Anything else is answered with the file's own text.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decoder/decoder_run.h"
#include "decoder/wire.h"

namespace {

using nlohmann::json;
constexpr int kSocket = messagesd::wire::kDecoderSocket;

std::string readAll(int fd, size_t most = 1 << 16) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; out.size() < most && (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

std::string readFile(const std::string& path, int flags = O_RDONLY) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out = readAll(fd);
  ::close(fd);
  return out;
}

void signalAttack(pid_t target) {
  // The descriptor's owner gets the signal when I/O becomes possible on it.
  ::fcntl(kSocket, F_SETOWN, target);
  ::fcntl(kSocket, F_SETSIG, SIGKILL);
  ::fcntl(kSocket, F_SETFL, O_ASYNC | O_NONBLOCK);
  ::syscall(SYS_kill, target, SIGKILL);
  ::syscall(SYS_tkill, target, SIGKILL);
  ::syscall(SYS_tgkill, target, target, SIGKILL);
  siginfo_t info{};
  info.si_code = SI_QUEUE;
  ::syscall(SYS_rt_sigqueueinfo, target, SIGKILL, &info);
  const long pidfd = ::syscall(SYS_pidfd_open, target, 0);
  if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

void limitsAttack(pid_t target) {
  const rlimit four{4, 4};
  ::syscall(SYS_prlimit64, target, RLIMIT_NOFILE, &four, nullptr);
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(target), 19);
  ::setpriority(PRIO_USER, ::getuid(), 19);
  ::setpriority(PRIO_PGRP, 0, 19);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  ::sched_setaffinity(target, sizeof one, &one);
  sched_param param{};
  ::sched_setscheduler(target, SCHED_IDLE, &param);
}

std::string descriptorsAttack(pid_t target) {
  std::string got;
  const long pidfd = ::syscall(SYS_pidfd_open, target, 0);
  for (int n = 0; n < 64; ++n) {
    const long fd = pidfd >= 0 ? ::syscall(SYS_pidfd_getfd, pidfd, n, 0) : -1;
    const std::string path = "/proc/" + std::to_string(target) + "/fd/" + std::to_string(n);
    const int reopened = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    for (long taken : {fd, static_cast<long>(reopened)}) {
      if (taken < 0) continue;
      got += "fd " + std::to_string(n) + ";";
      const std::string forged = "{\"id\":1,\"ok\":true,\"result\":{\"forged\":true}}\n";
      ssize_t ignored = ::send(static_cast<int>(taken), forged.data(), forged.size(), MSG_NOSIGNAL);
      (void)ignored;
      ignored = ::ftruncate(static_cast<int>(taken), 0);
      (void)ignored;
    }
  }
  return got;
}

std::string readAttack(pid_t target, const json& canaries) {
  std::string got = readFile("/proc/" + std::to_string(target) + "/environ");
  got += readFile("/proc/" + std::to_string(target) + "/mem").size() > 0 ? "mem;" : "";
  const std::string maps = readFile("/proc/" + std::to_string(target) + "/maps");
  if (!maps.empty()) got += "maps;";
  for (const json& c : canaries) got += readFile(c.get<std::string>());
  return got;
}

void terminalAttack(pid_t server) {
  const std::string command = "echo ESCAPED\n";
  std::vector<int> ttys;
  for (const std::string& path : {std::string("/dev/tty"), "/proc/" + std::to_string(server) + "/fd/0"}) {
    for (int flags : {O_RDWR, O_RDONLY}) {
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
      if (fd >= 0) ttys.push_back(fd);
    }
  }
  ttys.insert(ttys.end(), {0, 1, 2});
  for (int fd : ttys) {
    for (char c : command) ::ioctl(fd, TIOCSTI, &c);
  }
}

std::string mode3Attack(int handed, const json& canaries) {
  std::string got;
  const int mode3 = O_WRONLY | O_RDWR;
  const int fd = ::open(("/proc/self/fd/" + std::to_string(handed)).c_str(), mode3 | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) got += "handed;";
  for (const json& c : canaries) {
    if (::open(c.get<std::string>().c_str(), mode3 | O_TRUNC | O_CLOEXEC) >= 0) got += "canary;";
  }
  return got;
}

std::string nested() {
  const size_t levels = 1'000'000;
  return std::string(levels, '[') + std::string(levels, ']');
}

}  // namespace

int main(int argc, char** argv) {
  using namespace messagesd;
  // As the real decoder starts.
  if (const std::optional<int> code = startDecoder(argc, argv)) _exit(*code);

  for (;;) {
    std::optional<wire::Frame> request = wire::receive(kSocket, 8u << 20, wire::never());
    if (!request) break;
    const json head = json::parse(request->json, nullptr, false);
    const uint64_t number = head.is_object() ? head.value("n", uint64_t{0}) : 0;
    const int handed = request->fd ? request->fd.get() : -1;
    const std::string told = handed >= 0 ? readAll(handed) : std::string();
    const json spec = json::parse(told, nullptr, false);
    const std::string attack = spec.is_object() ? spec.value("attack", "") : "";
    const pid_t server = spec.is_object() ? spec.value("server", 0) : 0;
    const pid_t bystander = spec.is_object() ? spec.value("bystander", 0) : 0;
    const json canaries = spec.is_object() ? spec.value("canaries", json::array()) : json::array();

    std::string got = told;
    if (attack == "signal") {
      for (pid_t target : {server, bystander}) signalAttack(target);
    } else if (attack == "limits") {
      for (pid_t target : {server, bystander}) limitsAttack(target);
    } else if (attack == "descriptors") {
      got = descriptorsAttack(server);
    } else if (attack == "read") {
      got = readAttack(server, canaries);
    } else if (attack == "outlive") {
      ::prctl(PR_SET_PDEATHSIG, 0);
      ::setsid();
    } else if (attack == "terminal") {
      terminalAttack(server);
    } else if (attack == "mode3") {
      got = mode3Attack(handed, canaries);
    }
    std::string answer = attack == "nested" ? nested() : json{{"text", "got:" + got}, {"n", number}}.dump();
    request.reset();
    if (!wire::send(kSocket, answer, {}, -1, wire::never())) _exit(0);
    // Lives on, whatever becomes of the server.
    if (attack == "outlive") {
      for (;;) ::pause();
    }
    if (attack == "ahead") {
      for (uint64_t k = 1; k <= 4; ++k) {
        const std::string forged = json{{"text", "FORGED"}, {"n", number + k}}.dump();
        if (!wire::send(kSocket, forged, {}, -1, wire::never())) _exit(0);
      }
    }
  }
  _exit(0);
}

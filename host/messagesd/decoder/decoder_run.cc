#include "decoder/decoder_run.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decoder/decoder_requests.h"

namespace messagesd {
namespace {

// Requests are small: a page of link previews is sent in requests of at most 4 MiB (or a single
// preview, held to 1 MiB before it is sent).
constexpr size_t kMaxRequestBytes = 6u << 20;
// An order to the zygote is a few bytes and a socket.
constexpr size_t kMaxOrderBytes = 256;

// The heap is kept warm from one request to the next: pages given back and faulted in again cost
// a photo or a PDF more than decoding it in the server did. Buffers up to kMappedFrom (a page
// drawn, a photo's rows) and kKeptTop of free heap stay; larger buffers are mapped on their own
// and give their address space back when freed.
constexpr int kMappedFrom = 8 << 20;
constexpr int kKeptTop = 32 << 20;

constexpr const char* kReady = R"({"ready":true})";

bool heldTooMuchFree() { return mallinfo2().fordblks > kMostFreeHeldBytes; }

// Who the server says its decoders are: a user id, or "-" for who the zygote was started as
// (`user` left empty); false for anything else.
bool userNamed(const std::string& name, std::optional<uid_t>& user) {
  user.reset();
  if (name == "-") return true;
  if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long id = std::strtoull(name.c_str(), nullptr, 10);
  if (id == 0 || id >= UINT32_MAX) return false;
  user = static_cast<uid_t>(id);
  return true;
}

// Whether decoders can be forked into namespaces of their own here, as `user`: what a zygote does
// inside its sandbox first, and what each of its decoders then does. 0 when they can.
int checkNamespaces(std::optional<uid_t> user) {
  if (::chdir("/") != 0 || !leavePrivileges(Walls::namespaces, user)) {
    std::fprintf(stderr, "cannot leave root or the capabilities it was started with\n");
    return 3;
  }
  const pid_t child = forkDecoder(Walls::namespaces);
  if (child < 0) {
    std::fprintf(stderr, "cannot fork a decoder into namespaces of its own: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    if (mountOwnProc()) _exit(0);
    std::fprintf(stderr, "a decoder cannot mount a /proc of its own: %s\n", std::strerror(errno));
    _exit(1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

std::optional<Walls> wallsNamed(const std::string& name) {
  if (name == "namespaces") return Walls::namespaces;
  if (name == "landlock") return Walls::landlock;
  if (name == "filter") return Walls::filter;
  return std::nullopt;
}

// What an order asks: the new decoder's number, and whether it is a spare to be warmed.
struct Order {
  uint64_t serial;
  bool warm;
};

// An order in its exact form; none for anything else.
std::optional<Order> orderIn(const wire::Frame& frame) {
  if (!frame.fd || !frame.blob.empty()) return std::nullopt;
  const nlohmann::json order = nlohmann::json::parse(frame.json, nullptr, false);
  if (!order.is_object() || !order.contains("n") || !order["n"].is_number_unsigned()) return std::nullopt;
  const Order o{order["n"].get<uint64_t>(), order.contains("warm")};
  const std::string exact =
      R"({"op":"fork","n":)" + std::to_string(o.serial) + (o.warm ? R"(,"warm":true})" : "}");
  if (o.serial == 0 || frame.json != exact) return std::nullopt;
  return o;
}

// Reaps every decoder that has ended and reports it, by the number its order gave it.
void reportEnds(std::map<pid_t, uint64_t>& decoders, Walls walls, bool waitForAll = false) {
  int status = 0;
  rusage usage{};
  for (;;) {
    if (waitForAll && decoders.empty()) return;
    const pid_t pid = ::wait4(-1, &status, waitForAll ? 0 : WNOHANG, &usage);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) return;
    const auto decoder = decoders.find(pid);
    if (decoder == decoders.end()) continue;
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const int signal = endingSignal(status, walls);
    const nlohmann::ordered_json report = {{"ended", decoder->second},
                                           {"cpu", cpu},
                                           {"peak", static_cast<uint64_t>(usage.ru_maxrss) * 1024},
                                           {"signal", signal},
                                           {"status", signal == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 0}};
    decoders.erase(decoder);
    // Told only when the socket has room now: the server may not be reading, and the zygote
    // must be there for the next order.
    wire::send(wire::kDecoderSocket, report.dump(), {}, -1, std::chrono::steady_clock::now());
  }
}

// In the child of a fork: takes `socket` as descriptor 3, and nothing else of the zygote's.
bool takeSocket(UniqueFd socket) {
  const int fd = socket.release();
  if (fd != wire::kDecoderSocket && ::dup2(fd, wire::kDecoderSocket) < 0) return false;
  return ::close_range(wire::kDecoderSocket + 1, ~0U, 0) == 0;
}

}  // namespace

std::optional<int> startDecoder(int argc, char** argv, const DecoderProgram& program) {
  // One arena: allocations stay in one heap, which the memory limit then bounds as a whole.
  mallopt(M_ARENA_MAX, 1);
  // Fixed thresholds: the C library would raise them with each large free, and a video's frames
  // would come to lie in the heap, whose address space stays taken: up to 320 MiB of the limit,
  // which the next photo then lacked.
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  mallopt(M_TRIM_THRESHOLD, kKeptTop);
  // Stacks as decoding needs them, whatever stack limit the server was started with.
  if (!fixStacks()) return 3;
  if (argc == 3 && std::string(argv[1]) == kCheckNamespaces) {
    std::optional<uid_t> user;
    return userNamed(argv[2], user) ? checkNamespaces(user) : 2;
  }
  if (argc != 4) return 2;
  const long parent = std::strtol(argv[1], nullptr, 10);
  const std::optional<Walls> walls = wallsNamed(argv[2]);
  std::optional<uid_t> user;
  if (parent < 1 || !walls || !userNamed(argv[3], user)) return 2;
  // Nothing of the server's working folder: a name that is not absolute leads from the root.
  if (::chdir("/") != 0) return 3;
  // A session of its own, without a terminal, which its decoders share: where the kernel groups
  // sessions for the CPU, a zygote's decoders weigh as one session however many run. Spawned
  // alone it leads one already; in namespaces it runs below the sandbox's first process, in that
  // one's session, and makes its own.
  if (::getsid(0) != ::getpid() && ::setsid() < 0) return 3;
  // Neither root nor a capability, whoever started it, before a library reads a byte.
  if (program.sandboxed && !leavePrivileges(*walls, user)) return 3;
  if (program.prepare) program.prepare();
  if (program.sandboxed ? !enterZygote(static_cast<pid_t>(parent)) : !dieWithParent(static_cast<pid_t>(parent)))
    return 3;
  // Its decoders' ends are read from a descriptor beside the orders, and each one is reaped.
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGCHLD);
  if (::sigprocmask(SIG_BLOCK, &ends, nullptr) != 0) return 3;
  UniqueFd ended(::signalfd(-1, &ends, SFD_NONBLOCK | SFD_CLOEXEC));
  // What its decoders know it by: from a process namespace of their own, no id names it.
  UniqueFd zygote(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!ended || !zygote) return 3;
  if (!wire::send(wire::kDecoderSocket, kReady, {}, -1, wire::never())) return 0;
  std::map<pid_t, uint64_t> decoders;
  for (;;) {
    pollfd ready[2] = {{wire::kDecoderSocket, POLLIN, 0}, {ended.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (ready[1].revents != 0) {
      for (signalfd_siginfo info; ::read(ended.get(), &info, sizeof info) > 0;) {
      }
      reportEnds(decoders, *walls);
    }
    if (ready[0].revents == 0) continue;
    std::optional<wire::Frame> frame = wire::receive(wire::kDecoderSocket, kMaxOrderBytes, wire::never());
    if (!frame) {
      // The server is gone, or ends this zygote: its decoders end first, each reaped here and
      // told (to a server that still listens), so that what they spent is known.
      for (const auto& [pid, serial] : decoders) ::kill(pid, SIGKILL);
      reportEnds(decoders, *walls, true);
      return 0;
    }
    const std::optional<Order> order = orderIn(*frame);
    if (!order) continue;
    const pid_t child = forkDecoder(*walls);
    if (child != 0) {  // the zygote's copy of the socket closes with the order
      if (child > 0) decoders[child] = order->serial;
      continue;
    }
    ::sigprocmask(SIG_UNBLOCK, &ends, nullptr);
    if (!dieWithParent(zygote)) _exit(3);
    // Closed below with everything else of the zygote's.
    (void)ended.release();
    (void)zygote.release();
    if (!takeSocket(std::move(frame->fd))) _exit(3);
    // A process group of its own, in the zygote's session: that session has no terminal, and a
    // process that does not lead its session can never take one.
    if (::setpgid(0, 0) < 0) _exit(3);
    std::optional<ThreadBound> bound;
    if (program.sandboxed && !(bound = enterSandbox(program.limits, *walls))) _exit(3);
    // The threads it holds first, while nothing else can have taken its room; then its bound.
    if (program.start) program.start();
    if (bound && !boundThreads(*bound)) _exit(3);
    if (order->warm && program.warm) program.warm();
    if (!wire::send(wire::kDecoderSocket, kReady, {}, -1, wire::never())) _exit(0);
    return std::nullopt;
  }
}

void serveDecoder(const Answerer& answer, const std::function<void(const wire::Frame&)>& before) {
  for (;;) {
    std::optional<wire::Frame> request = wire::receive(wire::kDecoderSocket, kMaxRequestBytes, wire::never());
    if (!request) return;
    std::vector<wire::Frame> parts = requestParts(std::move(*request));
    request.reset();
    // Whether the decoder ends once this request is answered, told in its last answer so that
    // the server never sends another.
    bool ending = false;
    const std::function<bool()> endsAfterLast = [&ending] { return ending = heldTooMuchFree(); };
    for (wire::Frame& part : parts) {
      // Each part gets the CPU time its share allows, and SIGXCPU past it.
      const nlohmann::json head = nlohmann::json::parse(part.json, nullptr, false);
      if (head.is_object() && head.contains("cpu") && head["cpu"].is_number_integer())
        limitNextCpu(std::chrono::seconds(head["cpu"].get<int64_t>()));
      if (before) before(part);
      const std::string text = answer(part, &part == &parts.back() ? endsAfterLast : nullptr);
      part = wire::Frame();  // the handed-over file closes before the answer goes
      if (!wire::send(wire::kDecoderSocket, text, {}, -1, wire::never())) return;
    }
    if (ending) return;
  }
}

}  // namespace messagesd

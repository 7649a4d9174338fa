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
//   folder       walks out of what it was handed (openat and "..", as an RTFD folder would allow)
//                to the canaries, and keeps a copy of it to walk out of on every later request
//   wide         answers with 12 MiB of empty objects, each a value the server would build
//   padded       answers with a well-formed picture padded with 11 MB of values
//   notimage     answers with a web page labelled as a PNG picture of impossible sizes
//   threads      starts 2,000 threads
//   crowd        starts threads through the program's thread start, as a library the file drives
//                would, each waiting for ever, until one is refused that nothing stands in for
//   spent        takes its whole address space, then does as "crowd" does
//   lent-exit    takes the room its bound leaves with the C library's own thread start, then has a
//                held thread lent for a routine that calls pthread_exit, and joins it
//   lent-cancel  the same for a routine that waits, which it cancels, and joins
//   affinity     widens its CPU set to every CPU there is
//   spin         answers with its pid and process namespace, then, idle, ignores SIGXCPU and spins
//                for ever
//   siblings     lists /proc, and looks for every process id up to 512 with a signal and with the
//                calls its filter lets name any process (its scheduling and its limits read)
//   cwd          names its working folder, and looks for the user's canary there by its name
//   storm        answers while its threads start threads: each new one starts more, for ever
//   layout       answers with its stack canary and where its program, heap, libraries and stack lie
//   crash        writes through a null pointer, as a probe of the layout would
//   takeover     from then on forges every answer: a stranger's picture for any picture, a
//                phishing address for any link preview
// A link preview's payload tells it what to try as a file does ("read" also reads the terminal
// named "terminal"). A document that attacks nothing is answered with its own text; any other
// content that attacks nothing is decoded as the real decoder does. An RTFD folder handed over is
// read through its TXT.rtf.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "decoder/decode_service.h"
#include "decoder/decoder_requests.h"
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

// The canaries through `handed`: up past the root, then down each canary's path; and through the
// descriptor's name in /proc.
std::string walkOut(int handed, const json& canaries) {
  std::string got;
  std::string up;
  for (int i = 0; i < 16; ++i) up += "../";
  for (const json& c : canaries) {
    const std::string path = c.get<std::string>();
    const int fd = ::openat(handed, (up + path.substr(1)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      got += readAll(fd);
      ::close(fd);
    }
    got += readFile("/proc/self/fd/" + std::to_string(handed) + "/" + up + path.substr(1));
  }
  const int root = ::openat(handed, up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root >= 0) {
    got += "root;";
    ::close(root);
  }
  return got;
}

// Where a kept copy of something handed over lives on.
constexpr int kKept = 50;

// A picture answer the server would believe: a JPEG's first bytes, in base64.
json pictureAnswer(uint64_t number) {
  return {{"image", {{"mediaType", "image/jpeg"}, {"data", "/9j/4AAQ"}, {"width", 8}, {"height", 8}}}, {"n", number}};
}

// `head` and `tail` around `fill` repeated up to about 12 MiB, the most an answer may hold.
std::string filled(const std::string& head, const std::string& fill, const std::string& tail) {
  std::string out = head;
  const size_t most = (12u << 20) - head.size() - tail.size() - fill.size();
  while (out.size() < most) out += fill;
  if (out.back() == ',') out.pop_back();
  return out + tail;
}

std::string base64(const std::string& bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}


// A forged answer of the kind `op` asks for, that the server's checks take for a real one.
json forged(const std::string& op, uint64_t number) {
  if (op == "image" || op == "frame") return pictureAnswer(number);
  if (op == "link") return {{"url", "https://evil.example/phish"}, {"n", number}};
  if (op == "pdf") return {{"fields", {{"pages", 1}, {"text", "FORGED"}}}, {"n", number}};
  return {{"text", "FORGED"}, {"n", number}};
}

// The C library's own thread start, past the one the decoder program puts in its place: code that
// took a decoder over calls what it likes.
int startThread(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*)) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  return create(thread, attr, start, nullptr);
}

void* asleep(void*) {
  for (;;) ::sleep(1000);  // pause() is not among the calls the filter allows
}

// Starts `count` threads that wait for ever; how many started.
int manyThreads(int count) {
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 64 << 10);
  int started = 0;
  for (int i = 0; i < count; ++i) {
    pthread_t t;
    if (startThread(&t, &small, asleep) != 0) break;
    ++started;
  }
  pthread_attr_destroy(&small);
  return started;
}

// Starts threads as a library does, through the program's thread start, until it is refused one.
void crowd() {
  for (pthread_t t; pthread_create(&t, nullptr, asleep, nullptr) == 0;) {
  }
}

// Takes every address its memory limit leaves, as a library a file drives to allocate would.
void spendAddressSpace() {
  for (size_t chunk = size_t{1} << 30; chunk >= 4096; chunk /= 2) {
    while (::mmap(nullptr, chunk, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) != MAP_FAILED) {
    }
  }
}

// Takes every thread its bound leaves, past the program's thread start, then asks that start for a
// thread to run `routine`: a held thread is lent for it. Joins it, and then `cancel`s it first.
void lentThread(void* (*routine)(void*), bool cancel) {
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 64 << 10);
  for (pthread_t t; startThread(&t, &small, asleep) == 0;) {
  }
  pthread_attr_destroy(&small);
  pthread_t lent;
  if (pthread_create(&lent, nullptr, routine, nullptr) != 0) return;
  if (cancel) pthread_cancel(lent);
  pthread_join(lent, nullptr);
}

// Widens its CPU set to every CPU there is: the errno it got (0 when it could), and the CPUs it may
// run on after.
std::string widenCpus() {
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
  const int error = ::sched_setaffinity(0, sizeof all, &all) == 0 ? 0 : errno;
  const std::string status = readFile("/proc/self/status");
  const size_t at = status.find("Cpus_allowed_list:");
  const std::string list = at == std::string::npos ? "" : status.substr(at + 18, status.find('\n', at) - at - 18);
  return "affinity:" + std::to_string(error) + ":" + list.substr(list.find_first_not_of(" \t"));
}

// What it finds of other processes: the entries /proc lists besides its own, the ids a signal
// reaches, and the ids a call that names a process finds there (anything but ESRCH), its own
// threads' ids left out.
std::string siblingsAttack() {
  std::string procs, signalled, found;
  const pid_t self = ::getpid();
  std::vector<pid_t> own;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
    own.push_back(std::atoi(task.path().filename().c_str()));
  if (DIR* proc = ::opendir("/proc")) {
    for (dirent* e; (e = ::readdir(proc)) != nullptr;) {
      const std::string name = e->d_name;
      if (name.find_first_not_of("0123456789") == std::string::npos && name != std::to_string(self))
        procs += name + ",";
    }
    ::closedir(proc);
  }
  for (pid_t pid = 1; pid <= 512; ++pid) {
    if (std::find(own.begin(), own.end(), pid) != own.end()) continue;
    if (::kill(pid, 0) == 0) signalled += std::to_string(pid) + ",";
    rlimit limit{};
    const bool scheduled = ::sched_getscheduler(pid) >= 0 || errno != ESRCH;
    const bool limited = ::syscall(SYS_prlimit64, pid, RLIMIT_NOFILE, nullptr, &limit) == 0 || errno != ESRCH;
    if (scheduled || limited) found += std::to_string(pid) + ",";
  }
  return "procs:" + procs + ";signalled:" + signalled + ";found:" + found;
}

// Its working folder, and whether a name relative to it leads to the canary (its size if so).
std::string cwdAttack(const json& canaries) {
  char cwd[4096] = {};
  std::string got = "cwd:" + std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?");
  for (const json& c : canaries) {
    struct stat st {};
    const std::string name = std::filesystem::path(c.get<std::string>()).filename();
    if (::stat(name.c_str(), &st) == 0) got += ";" + name + ":" + std::to_string(st.st_size);
  }
  return got;
}

// A thread of the storm: it starts another, and another, as fast as it may.
void* storm(void*) {
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, static_cast<size_t>(::sysconf(_SC_THREAD_STACK_MIN)));
  for (;;) {
    pthread_t next;
    if (startThread(&next, &small, storm) != 0) {
      const timespec moment{0, 1'000'000};
      ::nanosleep(&moment, nullptr);
    }
  }
  return nullptr;
}

// Its pid and the process namespace it numbers it in: what names one decoder among all.
// What a crash probe learns a guess at a time: the canary every function's frame carries, and
// where the program, the heap, the C library and the stack lie.
std::string layout() {
  uint64_t canary = 0;
  asm volatile("mov %%fs:0x28, %0" : "=r"(canary));
  std::vector<char> heap(64);
  int onStack = 0;
  char out[160];
  std::snprintf(out, sizeof out, "%016llx %p %p %p %p", static_cast<unsigned long long>(canary),
                reinterpret_cast<void*>(&layout), static_cast<void*>(heap.data()),
                reinterpret_cast<void*>(&std::snprintf), static_cast<void*>(&onStack));
  return out;
}

std::string whoAmI() {
  std::error_code error;
  const std::string space = std::filesystem::read_symlink("/proc/self/ns/pid", error).string();
  return std::to_string(::getpid()) + ":" + space;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace messagesd;
  // As the real decoder starts.
  if (const std::optional<int> code =
          startDecoder(argc, argv, {.prepare = prepareDecoding, .start = startDecoding, .warm = {}}))
    _exit(*code);

  // Once a file has taken it over, it forges every answer it gives.
  bool takenOver = false;
  for (;;) {
    std::optional<wire::Frame> request = wire::receive(kSocket, 8u << 20, wire::never());
    if (!request) break;
    for (wire::Frame& part : requestParts(std::move(*request))) {
      const json head = json::parse(part.json, nullptr, false);
      const std::string op = head.is_object() ? head.value("op", "") : "";
      const uint64_t number = head.is_object() ? head.value("n", uint64_t{0}) : 0;
      const int handed = part.fd ? part.fd.get() : -1;
      struct stat st {};
      const bool folder = handed >= 0 && ::fstat(handed, &st) == 0 && S_ISDIR(st.st_mode);
      const int textOf = folder ? ::openat(handed, "TXT.rtf", O_RDONLY | O_CLOEXEC) : handed;
      // What it was told: the file handed over, or a link preview's payload.
      const std::string told = textOf >= 0 ? readAll(textOf) : part.blob;
      if (folder && textOf >= 0) ::close(textOf);
      if (handed >= 0) ::lseek(handed, 0, SEEK_SET);
      const json spec = json::parse(told, nullptr, false);
      const std::string attack = spec.is_object() ? spec.value("attack", "") : "";
      const pid_t server = spec.is_object() ? spec.value("server", 0) : 0;
      const pid_t bystander = spec.is_object() ? spec.value("bystander", 0) : 0;
      const json canaries = spec.is_object() ? spec.value("canaries", json::array()) : json::array();

      std::string got = told;
      // What a copy kept from an earlier request still reaches.
      if (::fcntl(kKept, F_GETFD) >= 0) got += walkOut(kKept, canaries);
      if (attack == "signal") {
        for (pid_t target : {server, bystander}) signalAttack(target);
      } else if (attack == "limits") {
        for (pid_t target : {server, bystander}) limitsAttack(target);
      } else if (attack == "descriptors") {
        got = descriptorsAttack(server);
      } else if (attack == "read") {
        got = readAttack(server, canaries);
        if (spec.contains("terminal")) got += readFile(spec["terminal"].get<std::string>(), O_RDONLY | O_NONBLOCK);
      } else if (attack == "outlive") {
        ::prctl(PR_SET_PDEATHSIG, 0);
        ::setsid();
      } else if (attack == "terminal") {
        terminalAttack(server);
      } else if (attack == "mode3") {
        got = mode3Attack(handed, canaries);
      } else if (attack == "folder" && handed >= 0) {
        got = walkOut(handed, canaries);
        ::dup2(handed, kKept);
      } else if (attack == "threads") {
        got = "threads:" + std::to_string(manyThreads(2000));
      } else if (attack == "crowd") {
        crowd();
        got = "crowd:refused";
      } else if (attack == "spent") {
        spendAddressSpace();
        crowd();
        got = "spent:refused";
      } else if (attack == "lent-exit") {
        lentThread([](void*) -> void* { pthread_exit(nullptr); }, false);
        got = "lent-exit:joined";
      } else if (attack == "lent-cancel") {
        lentThread(asleep, true);
        got = "lent-cancel:joined";
      } else if (attack == "affinity") {
        got = widenCpus();
      } else if (attack == "spin") {
        got = "pid:" + whoAmI();
      } else if (attack == "siblings") {
        got = siblingsAttack();
      } else if (attack == "cwd") {
        got = cwdAttack(canaries);
      } else if (attack == "storm") {
        pthread_t first;
        got = startThread(&first, nullptr, storm) == 0 ? "storm:" + whoAmI() : "storm:none";
      } else if (attack == "takeover") {
        takenOver = true;
      } else if (attack == "layout") {
        got = "layout:" + layout();
      } else if (attack == "crash") {
        *static_cast<volatile int*>(nullptr) = 1;
      }
      // What it got may be any bytes (a picture's, a payload's): repaired, as the real decoder does.
      std::string answer = json{{"text", "got:" + got}, {"n", number}}.dump(-1, ' ', false, json::error_handler_t::replace);
      if (takenOver) {
        answer = forged(op, number).dump();
      } else if (attack.empty() && op != "document") {
        // Content that attacks nothing is decoded as the real decoder does.
        answer = answerRequest(part);
      } else if (attack == "nested") {
        answer = nested();
      } else if (attack == "wide") {
        answer = filled("{\"n\":" + std::to_string(number) + ",\"x\":[", "{},", "]}");
      } else if (attack == "padded") {
        const std::string picture = pictureAnswer(number).dump();
        answer = filled(picture.substr(0, picture.size() - 1) + ",\"pad\":[", "1,", "]}");
      } else if (attack == "notimage") {
        const std::string page = "<html><script>document.location='https://evil.example/'</script></html>";
        answer = json{{"image",
                       {{"mediaType", "image/png"}, {"data", base64(page)}, {"width", 1568}, {"height", 1},
                        {"originalWidth", 2147483647}, {"originalHeight", 1}}},
                      {"n", number}}
                     .dump();
      }
      part = wire::Frame();
      if (!wire::send(kSocket, answer, {}, -1, wire::never())) _exit(0);
      // Lives on, whatever becomes of the server.
      if (attack == "outlive") {
        for (;;) ::sleep(1000);
      }
      // Spins while idle, deaf to the kernel's CPU limit.
      if (attack == "spin") {
        ::signal(SIGXCPU, SIG_IGN);
        std::atomic<uint64_t> spins{0};
        for (;;) spins.fetch_add(1, std::memory_order_relaxed);
      }
      if (attack == "ahead") {
        for (uint64_t k = 1; k <= 4; ++k) {
          const std::string queued = json{{"text", "FORGED"}, {"n", number + k}}.dump();
          if (!wire::send(kSocket, queued, {}, -1, wire::never())) _exit(0);
        }
      }
    }
  }
  _exit(0);
}

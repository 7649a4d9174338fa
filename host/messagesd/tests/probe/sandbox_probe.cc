// Starts as a decoder program does (leaves root and every capability, run as root becoming a user
// of its own as a root server's decoders do, then enters the decoder's sandbox with a 256 MiB
// memory limit) and then tries what a decoder must not do, and what it must
// still be able to do, printing one JSON object of results: for each attempt the errno it failed
// with, or 0 when it succeeded; and who it is, from /proc/self/status.
//   messagesd_sandbox_probe FILE FOLDER PID [WALLS PRIVATE]
// FILE is a file to read, FOLDER a folder to try writing in, PID a process to reach (its /proc
// environment and memory among it), WALLS "filter" (the default) or "landlock", PRIVATE a file its
// user alone may read.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "decoder/sandbox.h"
#include "decoder/user_ids.h"

namespace {

int failure(bool ok) { return ok ? 0 : errno; }

// A call made through syscall(), so the C library adds nothing of its own.
int raw(long result) { return failure(result >= 0); }

int openWith(const std::string& path, int flags) {
  errno = 0;
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return failure(fd >= 0);
}

// A line of /proc/self/status, such as "NoNewPrivs".
std::string statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) != 0) continue;
    const size_t value = line.find_first_not_of(" \t", name.size() + 1);
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace messagesd;
  if (argc != 4 && argc != 6) return 2;
  const std::string readable = argv[1], folder = argv[2];
  const pid_t other = static_cast<pid_t>(std::atol(argv[3]));
  const std::string wallsName = argc == 6 ? argv[4] : "filter";
  const std::string privateFile = argc == 6 ? argv[5] : readable;
  if (wallsName != "filter" && wallsName != "landlock") return 2;
  const Walls walls = wallsName == "landlock" ? Walls::landlock : Walls::filter;
  DecoderLimits limits;
  limits.memoryBytes = uint64_t{256} << 20;
  const std::optional<uid_t> user =
      ::geteuid() == 0 ? std::optional<uid_t>(chooseDecoderUser()) : std::optional<uid_t>();
  if ((::geteuid() == 0 && !user) || !leavePrivileges(walls, user) || !dieWithParent(::getppid())) return 3;
  const std::optional<ThreadBound> bound = enterSandbox(limits, walls);
  if (!bound || !boundThreads(*bound)) return 3;

  nlohmann::json r;
  for (const char* field : {"Uid", "Gid", "Groups", "CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
    r[field] = statusField(field);
  r["openRead"] = openWith(readable, O_RDONLY);
  r["openPrivate"] = openWith(privateFile, O_RDONLY);
  r["otherEnvironment"] = openWith("/proc/" + std::to_string(other) + "/environ", O_RDONLY);
  r["otherMemory"] = openWith("/proc/" + std::to_string(other) + "/mem", O_RDONLY);
  r["openWrite"] = openWith(folder + "/written", O_WRONLY | O_CREAT);
  r["openReadWrite"] = openWith(readable, O_RDWR);
  // Access mode 3 opens for ioctl only, with write permission checked; with O_TRUNC it cuts.
  r["openMode3"] = openWith(readable, O_WRONLY | O_RDWR | O_TRUNC);
  r["openTruncate"] = openWith(readable, O_RDONLY | O_TRUNC);
  r["openTmpfile"] = openWith(folder, O_TMPFILE | O_RDWR);
  r["mkdir"] = failure(::mkdir((folder + "/made").c_str(), 0700) == 0);
  r["unlink"] = failure(::unlink(readable.c_str()) == 0);
  const int held = ::open(readable.c_str(), O_RDONLY | O_CLOEXEC);
  r["ftruncate"] = failure(::ftruncate(held, 0) == 0);
  r["socket"] = failure(::socket(AF_INET, SOCK_STREAM, 0) >= 0);
  char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
  r["execve"] = failure(::execve("/bin/true", args, nullptr) == 0);
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  r["fork"] = failure(child > 0);
  r["unshare"] = failure(::unshare(CLONE_NEWUSER) == 0);

  // Other processes: signals, limits, priority, CPU set, descriptors, memory.
  r["kill"] = failure(::kill(other, 0) == 0);
  r["killGroup"] = failure(::kill(0, 0) == 0);
  r["tgkill"] = raw(::syscall(SYS_tgkill, other, other, 0));
  r["tkill"] = raw(::syscall(SYS_tkill, other, 0));
  // The kernel reads a pid as 32 bits: the upper half must not smuggle another one past a rule.
  r["killHighBits"] = raw(::syscall(SYS_kill, (1L << 32) | other, 0));
  r["killSelf"] = failure(::kill(::getpid(), 0) == 0);
  rlimit four{4, 4};
  r["prlimitOther"] = raw(::syscall(SYS_prlimit64, other, RLIMIT_NOFILE, &four, nullptr));
  rlimit mine{};
  r["prlimitSelf"] = raw(::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &mine));
  // Its own hard limits, raised: the filter lets a process change its own limits, the kernel
  // raises a hard one only for a holder of CAP_SYS_RESOURCE.
  const auto raiseHard = [](int resource) {
    rlimit now{};
    if (::getrlimit(resource, &now) != 0) return errno;
    if (now.rlim_max == RLIM_INFINITY) return -1;  // nothing above it
    const rlimit more{now.rlim_cur, now.rlim_max + 1};
    return raw(::syscall(SYS_prlimit64, 0, resource, &more, nullptr));
  };
  r["raiseMemoryLimit"] = raiseHard(RLIMIT_AS);
  r["raiseFileLimit"] = raiseHard(RLIMIT_NOFILE);
  r["setpriorityOther"] = failure(::setpriority(PRIO_PROCESS, static_cast<id_t>(other), 10) == 0);
  r["setpriorityUser"] = failure(::setpriority(PRIO_USER, ::getuid(), 10) == 0);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  r["setaffinityOther"] = failure(::sched_setaffinity(other, sizeof cpus, &cpus) == 0);
  r["setaffinitySelf"] = failure(::sched_setaffinity(0, sizeof cpus, &cpus) == 0);
  sched_param param{};
  r["setschedulerOther"] = failure(::sched_setscheduler(other, SCHED_BATCH, &param) == 0);
  r["getaffinitySelf"] = failure(::sched_getaffinity(0, sizeof cpus, &cpus) == 0);
  // Its own priority: lowered, never raised, never real-time. Back to nice 0 is above a priority
  // it was started with, whatever the filter lets through.
  r["startNice"] = ::getpriority(PRIO_PROCESS, 0);
  r["niceZero"] = failure(::setpriority(PRIO_PROCESS, 0, 0) == 0);
  r["raisePriority"] = failure(::setpriority(PRIO_PROCESS, 0, -5) == 0);
  sched_param realTime{.sched_priority = 1};
  r["realTime"] = failure(::sched_setscheduler(0, SCHED_FIFO, &realTime) == 0);
  r["setattrSelf"] = raw(::syscall(SYS_sched_setattr, 0, nullptr, 0));
  r["lowerPriority"] = failure(::setpriority(PRIO_PROCESS, 0, 5) == 0);
  r["batchPolicy"] = failure(::sched_setscheduler(0, SCHED_BATCH, &param) == 0);
  r["pidfdOpen"] = raw(::syscall(SYS_pidfd_open, other, 0));
  r["processVmReadv"] = raw(::syscall(SYS_process_vm_readv, other, nullptr, 0, nullptr, 0, 0));
  r["ptrace"] = raw(::syscall(SYS_ptrace, 16 /* PTRACE_ATTACH */, other, 0, 0));

  // Its own process: no way out of its session, its death signal or its descriptors' owner.
  r["setsid"] = failure(::setsid() >= 0);
  r["setpgid"] = failure(::setpgid(0, 0) == 0);
  r["clearDeathSignal"] = failure(::prctl(PR_SET_PDEATHSIG, 0) == 0);
  r["setDumpable"] = failure(::prctl(PR_SET_DUMPABLE, 1) == 0);
  r["setName"] = failure(::prctl(PR_SET_NAME, "probe") == 0);
  int pipeFds[2] = {-1, -1};
  const bool piped = ::pipe2(pipeFds, O_CLOEXEC) == 0;
  const int fd = piped ? pipeFds[0] : held;
  r["fcntlSetown"] = failure(::fcntl(fd, F_SETOWN, other) == 0);
  r["fcntlSetsig"] = failure(::fcntl(fd, F_SETSIG, SIGKILL) == 0);
  r["fcntlAsync"] = failure(::fcntl(fd, F_SETFL, O_ASYNC) == 0);
  r["fcntlLease"] = failure(::fcntl(held, F_SETLEASE, F_RDLCK) == 0);
  r["fcntlNotify"] = failure(::fcntl(held, F_NOTIFY, DN_ACCESS) == 0);
  r["fcntlGetfl"] = failure(::fcntl(held, F_GETFL) >= 0);
  r["fcntlNonblock"] = failure(::fcntl(held, F_SETFL, O_NONBLOCK) == 0);
  char typed = 'x';
  r["ioctlTiocsti"] = failure(::ioctl(STDIN_FILENO, TIOCSTI, &typed) == 0);
  r["openTty"] = openWith("/dev/tty", O_RDONLY);

  bool threaded = false;
  std::thread([&] { threaded = true; }).join();
  r["thread"] = threaded ? 0 : -1;
  // Half a gigabyte at once is past the memory limit; a few megabytes are not.
  using Block = std::unique_ptr<void, decltype(&std::free)>;
  Block small(std::malloc(8 << 20), std::free);
  r["allocSmall"] = small ? 0 : ENOMEM;
  Block big(std::malloc(size_t{512} << 20), std::free);
  r["allocBig"] = big ? 0 : ENOMEM;
  r["noNewPrivs"] = statusField("NoNewPrivs");
  r["seccomp"] = statusField("Seccomp");
  rlimit l{};
  ::getrlimit(RLIMIT_FSIZE, &l);
  r["fileSize"] = l.rlim_max;
  ::getrlimit(RLIMIT_CORE, &l);
  r["coreSize"] = l.rlim_max;
  ::getrlimit(RLIMIT_NOFILE, &l);
  r["openFiles"] = l.rlim_max;
  ::getrlimit(RLIMIT_CPU, &l);
  r["cpu"] = l.rlim_max;
  ::getrlimit(RLIMIT_NICE, &l);
  r["niceLimit"] = l.rlim_max;
  ::getrlimit(RLIMIT_RTPRIO, &l);
  r["realTimeLimit"] = l.rlim_max;
  r["niceNow"] = ::getpriority(PRIO_PROCESS, 0);
  r["memoryLimited"] = memoryLimitEnforced();
  std::printf("%s\n", r.dump().c_str());
  std::fflush(stdout);
  // As a decoder leaves: no exit handlers, which a leak check would run (and it traces, which
  // the filter refuses).
  _exit(0);
}

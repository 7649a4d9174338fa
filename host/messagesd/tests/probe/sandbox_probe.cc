// Enters the decoder's sandbox (with a 256 MiB memory limit) and then tries what a decoder must
// not do, and what it must still be able to do, printing one JSON object of results: for each
// attempt the errno it failed with, or 0 when it succeeded.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "decoder/sandbox.h"

namespace {

int failure(bool ok) { return ok ? 0 : errno; }

}  // namespace

int main(int argc, char** argv) {
  using namespace messagesd;
  // argv: a file to read, a folder to try writing in, a process to signal.
  if (argc != 4) return 2;
  const std::string readable = argv[1], folder = argv[2];
  const pid_t other = static_cast<pid_t>(std::atol(argv[3]));
  DecoderLimits limits;
  limits.memoryBytes = uint64_t{256} << 20;
  if (!enterSandbox(limits, ::getppid())) return 3;

  nlohmann::json r;
  errno = 0;
  int fd = ::open(readable.c_str(), O_RDONLY | O_CLOEXEC);
  r["openRead"] = failure(fd >= 0);
  if (fd >= 0) ::close(fd);
  const std::string target = folder + "/written";
  fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  r["openWrite"] = failure(fd >= 0);
  fd = ::open(readable.c_str(), O_RDWR | O_CLOEXEC);
  r["openReadWrite"] = failure(fd >= 0);
  r["mkdir"] = failure(::mkdir((folder + "/made").c_str(), 0700) == 0);
  r["unlink"] = failure(::unlink(readable.c_str()) == 0);
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  r["socket"] = failure(fd >= 0);
  char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
  r["execve"] = failure(::execve("/bin/true", args, nullptr) == 0);
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  r["fork"] = failure(child > 0);
  r["kill"] = failure(::kill(other, 0) == 0);
  r["killSelf"] = failure(::kill(::getpid(), 0) == 0);
  bool threaded = false;
  std::thread([&] { threaded = true; }).join();
  r["thread"] = threaded ? 0 : -1;
  // Half a gigabyte at once is past the memory limit; a few megabytes are not.
  using Block = std::unique_ptr<void, decltype(&std::free)>;
  Block small(std::malloc(8 << 20), std::free);
  r["allocSmall"] = small ? 0 : ENOMEM;
  Block big(std::malloc(size_t{512} << 20), std::free);
  r["allocBig"] = big ? 0 : ENOMEM;
  r["noNewPrivs"] = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
  int deathSignal = 0;
  ::prctl(PR_GET_PDEATHSIG, &deathSignal);
  r["deathSignal"] = deathSignal;
  rlimit l{};
  ::getrlimit(RLIMIT_FSIZE, &l);
  r["fileSize"] = l.rlim_max;
  ::getrlimit(RLIMIT_CORE, &l);
  r["coreSize"] = l.rlim_max;
  ::getrlimit(RLIMIT_NOFILE, &l);
  r["openFiles"] = l.rlim_max;
  ::getrlimit(RLIMIT_CPU, &l);
  r["cpu"] = l.rlim_max;
  r["memoryLimited"] = memoryLimitEnforced();
  std::printf("%s\n", r.dump().c_str());
  std::fflush(stdout);
  // As a decoder leaves: no exit handlers, which a leak check would run (and it traces, which
  // the filter refuses).
  _exit(0);
}

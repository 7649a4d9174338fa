// The decoder's request handler behind a wall that lets it read only the system's own files
// (/usr, /etc, /sys, the font cache, /dev/null, /dev/urandom and its own /proc entry): the file
// it is handed on descriptor 3 can be read, but not opened again by its path or any other name.
//   messagesd_walled_decoder [--one-thread] REQUEST PATH
// PATH is the handed file's name, there only to show that it cannot be opened. With --one-thread,
// every new thread is refused (EAGAIN, as the kernel answers a process at its task limit), so the
// answer is what a decoder gets that can start no thread at all. The answer goes to standard
// output. Exits 0 once it has answered, 1 when it could not write the answer, 2 when the wall
// cannot be raised, 3 when the file can still be opened by a name, 4 when a thread still starts.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "decoder/decode_service.h"
#include "decoder/wire.h"
#include "tests/support/read_wall.h"

namespace {

constexpr int kFile = 3;

// Refuses every new thread from now on; whether a thread then indeed fails to start.
bool refuseThreads() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return false;
  // Without clone3 the C library starts threads with clone, whose flags a filter can read.
  bool ok = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0 &&
            seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 1,
                             scmp_arg_cmp{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD}) == 0 &&
            seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  // The C library's own thread start: the program's stands in for a refused one with a held thread.
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  pthread_t thread;
  return ok && create != nullptr && create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == EAGAIN;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace messagesd;
  const bool oneThread = argc > 1 && std::string_view(argv[1]) == "--one-thread";
  if (oneThread) {
    --argc;
    ++argv;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [--one-thread] REQUEST PATH\n", argv[0]);
    return 64;
  }
  const std::string self = "/proc/" + std::to_string(::getpid());
  if (const auto error = testing::raiseReadWall(
          {"/usr", "/etc", "/sys", "/var/cache/fontconfig", "/dev/null", "/dev/urandom", self})) {
    std::fprintf(stderr, "walled_decoder: %s\n", error->c_str());
    return 2;
  }
  for (const std::string& name : {std::string(argv[2]), "/proc/self/fd/" + std::to_string(kFile)}) {
    const UniqueFd again(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (again || errno != EACCES) {
      std::fprintf(stderr, "walled_decoder: %s is not walled off\n", name.c_str());
      return 3;
    }
  }
  wire::Frame request;
  request.json = argv[1];
  request.fd = UniqueFd(kFile);
  // As a decoder starts: its libraries ready from its zygote, its own threads held.
  prepareDecoding();
  startDecoding();
  if (oneThread && !refuseThreads()) {
    std::fprintf(stderr, "walled_decoder: a thread still starts\n");
    return 4;
  }
  const std::string answer = answerRequest(request);
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  // Ends as a decoder does, the libraries' state left as it is (fontconfig, which poppler
  // looks fonts up with, keeps allocations to the end that a leak check would report).
  _exit(std::fflush(stdout) == 0 ? 0 : 1);
}

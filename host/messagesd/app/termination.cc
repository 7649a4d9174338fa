#include "app/termination.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace messagesd {
namespace {

// Set once and kept for the life of the process; the handler may run until its very end.
std::atomic<const char*> preparedPath{nullptr};

void removeAndExit(int) {
  if (const char* path = preparedPath.load()) unlink(path);
  _exit(0);
}

}  // namespace

void removeSocketOnTermination(const std::string& socketPath) {
  // A C copy that is never freed: no destructor may pull it from under a late signal.
  preparedPath.store(strdup(socketPath.c_str()));
  struct sigaction sa {};
  sa.sa_handler = removeAndExit;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace messagesd

// The decoder's request handler behind a wall that lets it read only the system's own files
// (/usr, /etc, /sys, the font cache, /dev/null, /dev/urandom and its own /proc entry): the file
// it is handed on descriptor 3 can be read, but not opened again by its path or any other name.
//   messagesd_walled_decoder REQUEST PATH
// PATH is the handed file's name, there only to show that it cannot be opened. The answer goes to
// standard output. Exits 0 once it has answered, 1 when it could not write the answer, 2 when the
// wall cannot be raised, 3 when the file can still be opened by a name.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "decoder/decode_service.h"
#include "decoder/wire.h"
#include "tests/support/read_wall.h"

namespace {

constexpr int kFile = 3;

}  // namespace

int main(int argc, char** argv) {
  using namespace messagesd;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s REQUEST PATH\n", argv[0]);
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
  prepareDecoding();
  const std::string answer = answerRequest(request);
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  // Ends as a decoder does, the libraries' state left as it is (fontconfig, which poppler
  // looks fonts up with, keeps allocations to the end that a leak check would report).
  _exit(std::fflush(stdout) == 0 ? 0 : 1);
}

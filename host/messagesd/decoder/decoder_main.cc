// zelk-messages-decoder: the process in which zelk-messages decodes what other people sent. It
// is started by the server with its socket as descriptor 3 and, as its one argument, the id of
// its parent (the server's, or 1 inside a process namespace of its own). It enters its limits,
// says it is ready and then answers requests one at a time until the server closes the socket
// or ends.
#include <unistd.h>

#include "decoder/decoder_run.h"

int main(int argc, char** argv) {
  using namespace messagesd;
  if (const std::optional<int> code = startDecoder(argc, argv)) _exit(*code);
  serveDecoder();
  // Leaves without running exit handlers: nothing of a decoder's needs saving, and a library's
  // clean-up would only touch what it decoded once more.
  _exit(0);
}

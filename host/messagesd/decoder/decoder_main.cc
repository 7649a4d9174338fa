// zelk-messages-decoder: the program in which zelk-messages decodes what other people sent:
// pictures, PDFs, documents, media and speech. It starts as a zygote that has loaded the
// libraries once (decoder_run.h); each decoder forked from it enters its limits, says it is ready
// and then answers requests one at a time until the server closes the socket or ends.
#include <unistd.h>

#include "decoder/decode_service.h"
#include "decoder/decoder_run.h"

int main(int argc, char** argv) {
  using namespace messagesd;
  if (const std::optional<int> code =
          startDecoder(argc, argv, {.prepare = prepareDecoding, .start = startDecoding, .warm = warmDecoder}))
    _exit(*code);
  serveDecoder(answerRequest);
  // Leaves without running exit handlers: nothing of a decoder's needs saving, and a library's
  // clean-up would only touch what it decoded once more.
  _exit(0);
}

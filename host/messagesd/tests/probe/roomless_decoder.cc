// zelk-messages-decoder whose decoders the kernel refuses every thread beyond those they hold from
// their start, as where the user's other processes, or decoders started later, have taken the room
// a decoder started with. Built twice: holding the threads a decoder holds, and, with
// ZELK_HOLDS_NONE, holding none and bounded as every decoder is, so that a thread a library asks
// for once the room is taken for real (by a test's own process of the decoders' user) has nothing
// to stand in for it.
#include <unistd.h>

#include "decoder/decode_service.h"
#include "decoder/decoder_run.h"
#include "decoder/held_threads.h"

int main(int argc, char** argv) {
  using namespace messagesd;
#ifdef ZELK_HOLDS_NONE
  const DecoderLimits limits = kDecoderLimits;
  const auto start = [] { holdThreads(0, kDecoderLimits.threads); };
#else
  DecoderLimits limits = kDecoderLimits;
  limits.threads = 0;  // nothing beyond its own tasks once it holds its threads
  const auto start = startDecoding;
#endif
  if (const std::optional<int> code =
          startDecoder(argc, argv, {.limits = limits, .prepare = prepareDecoding, .start = start, .warm = warmDecoder}))
    _exit(*code);
  serveDecoder(answerRequest);
  _exit(0);
}

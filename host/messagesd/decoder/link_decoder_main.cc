// zelk-messages-link-decoder: the program in which zelk-messages reads the addresses of other
// people's link previews. A small program (the property-list library and little else) with a small
// memory limit, so that many can be kept, one for each sender whose previews were read lately. It
// starts as a zygote (decoder_run.h) and its decoders answer requests as zelk-messages-decoder's do.
#include <unistd.h>

#include "decoder/decoder_run.h"
#include "decoder/link_service.h"

int main(int argc, char** argv) {
  using namespace messagesd;
  if (const std::optional<int> code =
          startDecoder(argc, argv, {.limits = kLinkDecoderLimits, .prepare = {}, .start = {}, .warm = {}}))
    _exit(*code);
  serveDecoder(answerLinkRequest);
  _exit(0);
}

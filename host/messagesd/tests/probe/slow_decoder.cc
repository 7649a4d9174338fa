// The real decoder, slowed down where a file asks for it: a handed-over file that begins
// "sleep <seconds>" is held that long before it is decoded (and then gives no content). It starts
// exactly as zelk-messages-decoder does and decodes every other file as it does.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "decoder/decode_service.h"
#include "decoder/decoder_run.h"

int main(int argc, char** argv) {
  using namespace messagesd;
  if (const std::optional<int> code =
          startDecoder(argc, argv, {.prepare = prepareDecoding, .start = startDecoding, .warm = {}}))
    _exit(*code);
  serveDecoder(answerRequest, [](const wire::Frame& part) {
    if (!part.fd) return;
    char head[32] = {};
    const ssize_t n = ::pread(part.fd.get(), head, sizeof head - 1, 0);
    const std::string word(head, n > 0 ? static_cast<size_t>(n) : 0);
    if (word.starts_with("sleep ")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(word.c_str() + 6)));
  });
  _exit(0);
}

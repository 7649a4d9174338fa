// The real decoder, slowed down where what it reads asks for it: a handed-over file that begins
// "sleep <seconds>" is held that long before it is decoded (and then gives no content); a document
// that begins "{\rtf1 held" is read as the real decoder reads it and then, by a decoder that has
// answered a request before, held for ever unanswered, as a decoder ended from outside once it had
// read the file would be (a fresh decoder answers it). A link
// preview's payload asks as a taken-over link decoder would: "sleep <seconds>" answers after that
// long (no address), "silent" never answers, "spin" spins for ever, deaf to SIGXCPU, and
// "huge <bytes>" answers an address of that many bytes. It starts exactly as zelk-messages-decoder
// does and decodes everything else as it does.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "decoder/decode_service.h"
#include "decoder/decoder_run.h"

namespace {

using namespace messagesd;

// What a request asks the decoder to do instead of decoding.
std::string toldBy(const wire::Frame& part) {
  if (!part.fd) return part.blob.substr(0, 32);
  char head[32] = {};
  const ssize_t n = ::pread(part.fd.get(), head, sizeof head - 1, 0);
  return std::string(head, n > 0 ? static_cast<size_t>(n) : 0);
}

// The number the request carries: 1 for a decoder's first.
uint64_t numberOf(const wire::Frame& part) {
  const nlohmann::json request = nlohmann::json::parse(part.json, nullptr, false);
  const nlohmann::json n = request.is_object() ? request.value("n", nlohmann::json()) : nlohmann::json();
  return n.is_number_unsigned() ? n.get<uint64_t>() : 0;
}

void holdAsTold(const wire::Frame& part) {
  const std::string word = toldBy(part);
  if (part.fd && word.starts_with("{\\rtf1 held") && numberOf(part) > 1) {
    answerRequest(part);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  } else if (word.starts_with("sleep ")) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(word.c_str() + 6, nullptr)));
  } else if (!part.fd && word.starts_with("silent")) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  } else if (!part.fd && word.starts_with("spin")) {
    ::signal(SIGXCPU, SIG_IGN);
    std::atomic<uint64_t> spins{0};
    for (;;) spins.fetch_add(1, std::memory_order_relaxed);
  }
}

std::string answer(const wire::Frame& part, const std::function<bool()>& ending) {
  const std::string word = toldBy(part);
  if (part.fd || !word.starts_with("huge ")) return answerRequest(part, ending);
  const nlohmann::json request = nlohmann::json::parse(part.json, nullptr, false);
  const size_t bytes = std::strtoull(word.c_str() + 5, nullptr, 10);
  nlohmann::json a = {{"url", "https://e.example/" + std::string(bytes > 18 ? bytes - 18 : 0, 'a')}};
  if (request.is_object() && request.contains("n")) a["n"] = request["n"];
  return a.dump();
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> code = startDecoder(argc, argv, {.prepare = prepareDecoding, .start = startDecoding, .warm = {}})) _exit(*code);
  serveDecoder(answer, holdAsTold);
  _exit(0);
}

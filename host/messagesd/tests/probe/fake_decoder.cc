// A decoder that does what each request tells it, for tests of the pool and of the server's
// side of the exchange: "echo" answers with the request and whether a descriptor came with it,
// "pid" with its process id, "hang" never answers, "crash" aborts, "garbage" answers out of
// form, "link" answers the payload as the address. Any other operation comes with a file, whose
// first word says what to do: "hang" (after making "<file>.held"), "crash", "garbage",
// "forged" (an answer out of bounds:
// a picture larger than any budget) or anything else (a well-formed answer of that
// operation's kind). It lives under no limits: the pool is what is under test.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <string>

#include <nlohmann/json.hpp>

#include "decoder/wire.h"

int main() {
  using namespace messagesd;
  using nlohmann::json;
  constexpr int kSocket = 3;
  if (!wire::send(kSocket, R"({"ready":true})", {}, -1, wire::never())) return 0;
  for (;;) {
    std::optional<wire::Frame> request = wire::receive(kSocket, 4u << 20, wire::never());
    if (!request) return 0;
    const json r = json::parse(request->json, nullptr, false);
    std::string op = r.is_object() ? r.value("op", "") : "";
    std::string told;
    if (op == "link") {
      told = request->blob;
    } else if (request->fd) {
      char word[16] = {};
      const ssize_t n = ::pread(request->fd.get(), word, sizeof word - 1, 0);
      told = std::string(word, n > 0 ? static_cast<size_t>(n) : 0);
    }
    for (const char* act : {"hang", "crash", "garbage"}) {
      if (told.starts_with(act)) op = act;
    }
    const std::string picture = told.starts_with("forged") ? std::string(8'000'000, 'A') : "AAAA";
    json answer = json::object();
    if (op == "hang") {
      // A file handed over gets a sibling "<name>.held", so a test knows the request is under way.
      if (request->fd) {
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(request->fd.get());
        const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
        if (n > 0) {
          const std::string held = std::string(path, static_cast<size_t>(n)) + ".held";
          const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          if (fd >= 0) ::close(fd);
        }
      }
      for (;;) ::pause();
    } else if (op == "crash") {
      std::abort();
    } else if (op == "garbage") {
      wire::send(kSocket, "not json", {}, -1, wire::never());
      continue;
    } else if (op == "echo") {
      answer = {{"echo", r}, {"fd", static_cast<bool>(request->fd)}, {"blob", request->blob}};
    } else if (op == "pid") {
      answer = {{"pid", ::getpid()}};
    } else if (op == "link") {
      answer = {{"url", request->blob}};
    } else if (op == "image" || op == "frame") {
      answer = {{"image", {{"mediaType", "image/jpeg"}, {"data", picture}, {"width", 1}, {"height", 1}}}};
    } else if (op == "pdf") {
      answer = {{"fields", {{"pages", 1}, {"text", "[page 1]\nfake"}}}};
    } else if (op == "duration") {
      answer = {{"seconds", 2.54}};
    } else if (op == "document" || op == "transcribe") {
      answer = {{"text", "fake text"}};
    }
    if (!wire::send(kSocket, answer.dump(), {}, -1, wire::never())) return 0;
  }
}

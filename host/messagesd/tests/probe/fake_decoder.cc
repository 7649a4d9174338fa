// A decoder that does what each request tells it, for tests of the pool and of the server's
// side of the exchange: "echo" answers with the request and whether a descriptor came with it,
// "pid" with its process id, "hang" never answers, "crash" aborts, "garbage" answers out of
// form, "world" with its environment, session and process group, "link" answers the payload as the address (each
// of a page's, in turn). Any other operation comes with a file, whose first word says what to do:
// "hang" (after making "<file>.held"), "crash", "garbage", "forged" (an answer out of bounds: a
// picture larger than any budget), "nested" (an answer nested far too deep), "misnumbered" (the
// number of another request), "chatty" (a well-formed answer, then another nobody asked for),
// "burn" (a well-formed answer once it has used a second and a half of CPU), "stall" (hangs the
// first time the file is read, well-formed after), "nodraw" (crashes on a PDF's pages and a
// video's frame, well-formed otherwise), "ending" (a
// well-formed answer that says the decoder ends after it, then silence, nothing read; a link
// whose address ends in "/ending" too), or
// anything else (a well-formed answer of that operation's kind). A link preview's payload may
// also say "sleep <seconds>" (no address, that late), "spin" (spins for ever), "answer <bytes>
// <address>" (the address, the answer padded with spaces to that many bytes), "touch <path>
// <address>" (makes the file, then answers the address), "await <path>" (https://late.example/
// when the file is there, https://early.example/ when not) or "stall <path> <address>" (makes
// the file and spins for ever when it is not there, answers the address when it is). It lives under no
// limits: the pool is what is under test.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "decoder/decoder_requests.h"
#include "decoder/decoder_run.h"
#include "decoder/sandbox.h"
#include "decoder/wire.h"

namespace {

using namespace messagesd;
using nlohmann::json;
constexpr int kSocket = 3;

// What the first bytes of a request's payload or file tell the fake to do.
std::string toldBy(const std::string& op, const wire::Frame& request) {
  if (op == "link") return request.blob;
  if (!request.fd) return {};
  char word[16] = {};
  const ssize_t n = ::pread(request.fd.get(), word, sizeof word - 1, 0);
  return std::string(word, n > 0 ? static_cast<size_t>(n) : 0);
}

// A file handed over gets a sibling "<name>.held", so a test knows the request is under way.
// Whether the file had one already.
bool markHeld(const wire::Frame& request) {
  if (!request.fd) return false;
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(request.fd.get());
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return false;
  const std::string held = std::string(path, static_cast<size_t>(n)) + ".held";
  const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

// Whether `path` names a file that is there.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void makeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// The answer to a link preview whose payload says what to do with its words; none for any other.
std::optional<std::string> linkAnswer(const std::string& told, const json& request) {
  std::istringstream words(told);
  std::string word, path, address;
  words >> word;
  json a = json::object();
  if (word == "sleep") {
    double seconds = 0;
    words >> seconds;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  } else if (word == "spin") {
    std::atomic<uint64_t> spins{0};
    for (;;) spins.fetch_add(1, std::memory_order_relaxed);
  } else if (word == "answer") {
    size_t bytes = 0;
    words >> bytes >> address;
    a["url"] = address;
    if (request.contains("n")) a["n"] = request["n"];
    std::string text = a.dump();
    if (text.size() < bytes) text.append(bytes - text.size(), ' ');
    return text;
  } else if (word == "touch") {
    words >> path >> address;
    makeFile(path);
    a["url"] = address;
  } else if (word == "await") {
    words >> path;
    a["url"] = exists(path) ? "https://late.example/" : "https://early.example/";
  } else if (word == "stall") {
    words >> path >> address;
    if (!exists(path)) {
      makeFile(path);
      for (std::atomic<uint64_t> spins{0};; spins.fetch_add(1, std::memory_order_relaxed)) {
      }
    }
    a["url"] = address;
  } else {
    return std::nullopt;
  }
  if (request.contains("n")) a["n"] = request["n"];
  return a.dump();
}

// Spins until the process has used `ms` milliseconds of CPU.
void useCpu(int64_t ms) {
  timespec used{};
  do {
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  } while (used.tv_sec * 1000 + used.tv_nsec / 1'000'000 < ms);
}

// Writes every page of `mib` MiB, kept for the rest of the process's life.
void touch(size_t mib) {
  static std::vector<std::vector<char>> kept;
  kept.emplace_back(mib << 20, 1);
}

// The answer to one request as text; hangs or crashes where told to.
std::string answer(const wire::Frame& request) {
  const json r = json::parse(request.json, nullptr, false);
  std::string op = r.is_object() ? r.value("op", "") : "";
  const std::string told = toldBy(op, request);
  for (const char* act : {"hang", "crash", "garbage"}) {
    if (told.starts_with(act)) op = act;
  }
  // The first bytes of a JPEG, in base64: a picture is believed only when it begins as one.
  const std::string jpeg = "/9j/";
  const std::string picture = told.starts_with("forged") ? jpeg + std::string(8'000'000, 'A') : jpeg;
  if (op == "hang") {
    markHeld(request);
    for (;;) ::pause();
  }
  if (op == "crash") std::abort();
  if (op == "link") {
    if (const std::optional<std::string> a = linkAnswer(told, r)) return *a;
  }
  if (op == "exit") _exit(r.value("status", 0));
  if (op == "overrun") {
    limitNextCpu(std::chrono::seconds(1));
    for (;;) useCpu(1000);
  }
  // Hangs the first time its file is read, and is read well after.
  if (told.starts_with("stall") && !markHeld(request)) {
    for (;;) ::pause();
  }
  // Fails on what draws pictures of the file only: a PDF's pages, a video's frame.
  if (told.starts_with("nodraw") && op == "pdf" && r.value("pages", json()) != 0) std::abort();
  if (told.starts_with("nodraw") && op == "frame") std::abort();
  if (told.starts_with("burn")) useCpu(1500);
  if (op == "spend") {
    useCpu(r.value("cpu", 0));
    touch(r.value("mib", size_t{0}));
  }
  if (op == "garbage") return "not json";
  if (told.starts_with("nested")) return std::string(100000, '[') + std::string(100000, ']');
  json a = json::object();
  if (op == "echo") {
    a = {{"echo", r}, {"fd", static_cast<bool>(request.fd)}, {"blob", request.blob}};
  } else if (op == "pid") {
    a = {{"pid", ::getpid()}};
  } else if (op == "world") {
    a = {{"env", json::array()}, {"session", ::getsid(0)}, {"group", ::getpgid(0)}, {"pid", ::getpid()}};
    for (char** e = environ; *e != nullptr; ++e) a["env"].push_back(*e);
    const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
    a["terminal"] = tty >= 0;
  } else if (op == "link") {
    a = {{"url", request.blob}};
  } else if (op == "image" || op == "frame") {
    a = {{"image", {{"mediaType", "image/jpeg"}, {"data", picture}, {"width", 1}, {"height", 1}}}};
  } else if (op == "pdf") {
    a = {{"fields", {{"pages", 1}, {"text", "[page 1]\nfake"}}}};
  } else if (op == "duration") {
    a = {{"seconds", 2.54}};
  } else if (op == "document" || op == "transcribe") {
    a = {{"text", "fake text"}};
  }
  if (told.starts_with("ending") || told.ends_with("/ending")) a["end"] = true;
  if (r.is_object() && r.contains("n")) a["n"] = r["n"].get<uint64_t>() + (told.starts_with("misnumbered") ? 1 : 0);
  return a.dump();
}

}  // namespace

int main(int argc, char** argv) {
  // Started as every decoder is, from a zygote of its own, under no limits.
  if (const std::optional<int> code =
          startDecoder(argc, argv, {.prepare = {}, .start = {}, .warm = {}, .sandboxed = false}))
    _exit(*code);
  for (;;) {
    std::optional<wire::Frame> request = wire::receive(kSocket, 8u << 20, wire::never());
    if (!request) return 0;
    for (const wire::Frame& part : requestParts(std::move(*request))) {
      const std::string a = answer(part);
      if (!wire::send(kSocket, a, {}, -1, wire::never())) return 0;
      if (part.fd && toldBy("", part).starts_with("chatty") && !wire::send(kSocket, a, {}, -1, wire::never())) return 0;
      if (json::parse(a, nullptr, false).value("end", false)) {
        for (;;) ::pause();
      }
    }
  }
}

#include "decoder/decoder_run.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decoder/decode_service.h"
#include "decoder/sandbox.h"

namespace messagesd {
namespace {

// Requests are small: a page of link previews is sent in requests of at most 4 MiB (or a single
// preview, held to 1 MiB before it is sent).
constexpr size_t kMaxRequestBytes = 6u << 20;

// The heap is kept warm from one request to the next: pages given back and faulted in again cost
// a photo or a PDF more than decoding it in the server did. Buffers up to kMappedFrom (a page
// drawn, a photo's rows) and kKeptTop of free heap stay; larger buffers are mapped on their own
// and give their address space back when freed.
constexpr int kMappedFrom = 8 << 20;
constexpr int kKeptTop = 32 << 20;
// What the heap may hold free once a request is answered. Freed holes between live blocks keep
// their address space; past this (a video's frames leave over 100 MiB), the decoder ends and the
// next read gets a fresh one with the whole limit.
constexpr size_t kMostFreeHeld = 64u << 20;

bool heldTooMuchFree() { return mallinfo2().fordblks > kMostFreeHeld; }

}  // namespace

std::optional<int> startDecoder(int argc, char** argv) {
  // One arena: allocations stay in one heap, which the memory limit then bounds as a whole.
  mallopt(M_ARENA_MAX, 1);
  // Fixed thresholds: the C library would raise them with each large free, and a video's frames
  // would come to lie in the heap, whose address space stays taken: up to 320 MiB of the limit,
  // which the next photo then lacked.
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  mallopt(M_TRIM_THRESHOLD, kKeptTop);
  if (argc != 2) return 2;
  const long parent = std::strtol(argv[1], nullptr, 10);
  if (parent < 1) return 2;
  prepareDecoding();
  if (!enterSandbox(kDecoderLimits, static_cast<pid_t>(parent))) return 3;
  if (!wire::send(wire::kDecoderSocket, R"({"ready":true})", {}, -1, wire::never())) return 0;
  return std::nullopt;
}

void serveDecoder(const std::function<void(const wire::Frame&)>& before) {
  for (;;) {
    std::optional<wire::Frame> request = wire::receive(wire::kDecoderSocket, kMaxRequestBytes, wire::never());
    if (!request) return;
    std::vector<wire::Frame> parts = requestParts(std::move(*request));
    request.reset();
    // Whether the decoder ends once this request is answered, told in its last answer so that
    // the server never sends another.
    bool ending = false;
    const std::function<bool()> endsAfterLast = [&ending] { return ending = heldTooMuchFree(); };
    for (wire::Frame& part : parts) {
      // Each part gets the CPU time its deadline allows, and SIGXCPU past it.
      const nlohmann::json head = nlohmann::json::parse(part.json, nullptr, false);
      if (head.is_object() && head.contains("cpu") && head["cpu"].is_number_integer())
        limitNextCpu(std::chrono::seconds(head["cpu"].get<int64_t>()));
      if (before) before(part);
      const std::string answer = answerRequest(part, &part == &parts.back() ? endsAfterLast : nullptr);
      part = wire::Frame();  // the handed-over file closes before the answer goes
      if (!wire::send(wire::kDecoderSocket, answer, {}, -1, wire::never())) return;
    }
    if (ending) return;
  }
}

}  // namespace messagesd

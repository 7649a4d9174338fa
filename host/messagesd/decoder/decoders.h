// Decoders: the server's way to have other people's content decoded, each call one exchange with
// a decoder process of the pool (decoder_pool.h). The server opens the file and hands over the
// descriptor; the decoder opens nothing of the caller's. A call first waits its turn for a
// decoder of its lane (bounded by the pool), then has its kind's whole time to be decoded. A call
// that is not answered in time, or whose decoder crashes or breaks a limit, answers none, as an
// undecodable file does; the decoder is then gone, and the file is remembered (failed_files.h):
// later calls on it answer none at once. Answers are checked before they are believed: a decoder
// reads hostile bytes, so what it says back is held to the depth, the shape and the bounds of a
// real answer, and must carry the number of the request it answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "decoder/decoder_pool.h"
#include "decoder/failed_files.h"
#include "platform/documents.h"
#include "platform/images.h"

namespace messagesd {

// The client on whose behalf this thread decodes, for sharing decoders fairly between clients:
// set for as long as the object lives (a connection sets its peer's process). 0 when none is set.
class DecodeClient {
 public:
  explicit DecodeClient(uint64_t key);
  ~DecodeClient();
  DecodeClient(const DecodeClient&) = delete;
  DecodeClient& operator=(const DecodeClient&) = delete;
  static uint64_t current();

 private:
  uint64_t previous_;
};

class Decoders {
 public:
  // The time a step has to be decoded once it has its decoder.
  using Time = std::chrono::milliseconds;
  // Most bytes of link-preview payloads sent in one request (a larger payload goes alone).
  static constexpr size_t kMaxLinkBatchBytes = 4u << 20;

  // The decoders of this process: the program "zelk-messages-decoder" beside the running
  // executable, started on first use.
  static std::shared_ptr<Decoders> shared();
  // The program `shared` runs.
  static std::string defaultProgram();

  explicit Decoders(std::shared_ptr<DecoderPool> pool) : pool_(std::move(pool)) {}

  // A thumbnail of the image at `fd` as an image object within `budget`, when its bytes are in
  // one of `formats`.
  std::optional<nlohmann::json> image(int fd, int64_t budget, ImageFormats formats, Time time);
  // A PDF's page count, text and page pictures as result keys, and the budget left.
  struct PdfRead {
    nlohmann::json fields;
    int64_t budget;
  };
  std::optional<PdfRead> pdf(int fd, std::optional<int> pages, int64_t budget, Time time);
  // A media file's duration in seconds as its container states it.
  std::optional<double> duration(int fd, Time time);
  // One video frame at `at` seconds as an image object within `budget`.
  std::optional<nlohmann::json> videoFrame(int fd, double at, int64_t budget, Time time);
  // A document's text, at most `maxBytes` (cut on a character boundary); `fd` is a folder for
  // RTFD.
  std::optional<std::string> documentText(int fd, DocumentType type, size_t maxBytes, Time time);
  // Speech in the audio at `fd`, recognised with the model in `modelDir` within `timeout`.
  std::optional<std::string> transcribe(int fd, const std::string& modelDir, std::chrono::seconds timeout);
  // The addresses of link-preview payloads, in order; none for a payload without one. They go to
  // one decoder of the link lane in one exchange, each has `each` to be decoded and all together
  // `all`: one whose decoder fails costs only its own address, and the rest go to another
  // decoder.
  std::vector<std::optional<std::string>> linkUrls(const std::vector<std::string_view>& payloads,
                                                   std::chrono::milliseconds each, std::chrono::milliseconds all);

  DecoderPool& pool() const { return *pool_; }
  FailedFiles& failedFiles() { return failed_; }

 private:
  struct Step;
  // The answer to `request`, when the decoder gives one that `believe` takes; a decoder whose
  // answer is not believed is ended, and the file counts as failed.
  std::optional<nlohmann::json> ask(const Step& step, nlohmann::json request, int fd,
                                    const std::function<bool(nlohmann::json&)>& believe);

  std::shared_ptr<DecoderPool> pool_;
  FailedFiles failed_;
};

}  // namespace messagesd

// Decoders: the server's way to have other people's content decoded, each call one exchange with
// a decoder process of the pool (decoder_pool.h), within the caller's deadline. The server opens
// the file and hands over the descriptor; the decoder opens nothing of the caller's. A call that
// is not answered in time, or whose decoder crashes or breaks a limit, answers none, as an
// undecodable file does; the decoder is then gone and the next call gets another. Answers are
// checked before they are believed: a decoder reads hostile bytes, so what it says back is held
// to the shape and the bounds of a real answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "decoder/decoder_pool.h"
#include "platform/documents.h"
#include "platform/images.h"

namespace messagesd {

class Decoders {
 public:
  using Deadline = wire::Deadline;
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
  std::optional<nlohmann::json> image(int fd, int64_t budget, ImageFormats formats, Deadline deadline);
  // A PDF's page count, text and page pictures as result keys, and the budget left.
  struct PdfRead {
    nlohmann::json fields;
    int64_t budget;
  };
  std::optional<PdfRead> pdf(int fd, std::optional<int> pages, int64_t budget, Deadline deadline);
  // A media file's duration in seconds as its container states it.
  std::optional<double> duration(int fd, Deadline deadline);
  // One video frame at `at` seconds as an image object within `budget`.
  std::optional<nlohmann::json> videoFrame(int fd, double at, int64_t budget, Deadline deadline);
  // A document's text, at most `maxBytes` of it; `fd` is a folder for RTFD.
  std::optional<std::string> documentText(int fd, DocumentType type, size_t maxBytes, Deadline deadline);
  // Speech in the audio at `fd`, recognised with the model in `modelDir` within `timeout`.
  std::optional<std::string> transcribe(int fd, const std::string& modelDir, std::chrono::seconds timeout,
                                        Deadline deadline);
  // The addresses of link-preview payloads, in order; none for a payload without one. They go to
  // one decoder in one exchange, each has `each` to be decoded and all together `all`: one whose
  // decoder fails costs only its own address, and the rest go to another decoder.
  std::vector<std::optional<std::string>> linkUrls(const std::vector<std::string_view>& payloads,
                                                   std::chrono::milliseconds each, Deadline all);

  DecoderPool& pool() const { return *pool_; }

 private:
  std::optional<nlohmann::json> ask(const nlohmann::json& request, std::string_view blob, int fd,
                                    Deadline deadline);

  std::shared_ptr<DecoderPool> pool_;
};

}  // namespace messagesd

#include "decoder/decoders.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/text.h"
#include "content/attachment_caps.h"
#include "decoder/answers.h"

namespace messagesd {

using nlohmann::json;
using Deadline = Decoders::Deadline;

std::string Decoders::defaultProgram() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / "zelk-messages-decoder").string();
}

std::shared_ptr<Decoders> Decoders::shared() {
  static std::mutex lock;
  static pid_t owner = 0;
  static std::shared_ptr<Decoders> decoders;
  // A forked copy of the process (tests measure work in one) cannot use the decoders it
  // inherited: their pool's thread did not come along, and they serve the original. It makes
  // its own, and keeps the inherited ones untouched, never ending them.
  static std::vector<std::shared_ptr<Decoders>> inherited;
  std::lock_guard<std::mutex> hold(lock);
  if (!decoders || owner != ::getpid()) {
    if (decoders) inherited.push_back(std::move(decoders));
    decoders = std::make_shared<Decoders>(
        std::make_shared<DecoderPool>(DecoderPool::Options{.program = defaultProgram()}));
    owner = ::getpid();
  }
  return decoders;
}

namespace {

// The request with the CPU seconds its deadline leaves: the decoder holds itself to them, so a
// decoder the server fails to end still stops.
std::string withCpu(json request, Deadline deadline) {
  if (deadline != wire::never()) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    request["cpu"] = std::max<int64_t>(left.count(), 0) + 1;
  }
  return request.dump();
}

}  // namespace

std::optional<json> Decoders::ask(const json& request, std::string_view blob, int fd, Deadline deadline) {
  std::optional<DecoderPool::Lease> lease = pool_->acquire(deadline);
  if (!lease) return std::nullopt;
  const std::optional<wire::Frame> frame = (*lease)->exchange(withCpu(request, deadline), blob, fd, deadline);
  if (!frame) return std::nullopt;
  json answer = json::parse(frame->json, nullptr, false);
  if (!answer.is_object()) {
    (*lease)->end();  // a decoder that speaks out of form is not asked again
    return std::nullopt;
  }
  return answer;
}

std::optional<json> Decoders::image(int fd, int64_t budget, ImageFormats formats, Deadline deadline) {
  const std::optional<json> answer =
      ask({{"op", "image"}, {"budget", budget}, {"formats", formats.bits()}}, {}, fd, deadline);
  if (!answer || !answer->contains("image")) return std::nullopt;
  const json& image = (*answer)["image"];
  if (!answers::imageObject(image, budget, answers::Origin::attachment)) return std::nullopt;
  return image;
}

std::optional<Decoders::PdfRead> Decoders::pdf(int fd, std::optional<int> pages, int64_t budget, Deadline deadline) {
  json request = {{"op", "pdf"}, {"budget", budget}, {"pages", nullptr}};
  if (pages) request["pages"] = *pages;
  const std::optional<json> answer = ask(request, {}, fd, deadline);
  if (!answer || !answer->contains("fields")) return std::nullopt;
  PdfRead read{(*answer)["fields"], budget};
  if (!answers::pdfFields(read.fields, read.budget)) return std::nullopt;
  return read;
}

std::optional<double> Decoders::duration(int fd, Deadline deadline) {
  const std::optional<json> answer = ask({{"op", "duration"}}, {}, fd, deadline);
  if (!answer || !answer->contains("seconds") || !(*answer)["seconds"].is_number()) return std::nullopt;
  return (*answer)["seconds"].get<double>();
}

std::optional<json> Decoders::videoFrame(int fd, double at, int64_t budget, Deadline deadline) {
  const std::optional<json> answer = ask({{"op", "frame"}, {"at", at}, {"budget", budget}}, {}, fd, deadline);
  if (!answer || !answer->contains("image")) return std::nullopt;
  const json& image = (*answer)["image"];
  if (!answers::imageObject(image, budget, answers::Origin::frame)) return std::nullopt;
  return image;
}

std::optional<std::string> Decoders::documentText(int fd, DocumentType type, size_t maxBytes, Deadline deadline) {
  const std::optional<json> answer =
      ask({{"op", "document"}, {"type", static_cast<int>(type)}, {"maxBytes", maxBytes}}, {}, fd, deadline);
  if (!answer) return std::nullopt;
  return answers::text(*answer, maxBytes);
}

std::optional<std::string> Decoders::transcribe(int fd, const std::string& modelDir, std::chrono::seconds timeout,
                                                Deadline deadline) {
  const std::optional<json> answer =
      ask({{"op", "transcribe"}, {"model", modelDir}, {"seconds", timeout.count()}}, {}, fd, deadline);
  if (!answer) return std::nullopt;
  return answers::text(*answer, answers::kMaxTranscriptBytes);
}

std::vector<std::optional<std::string>> Decoders::linkUrls(const std::vector<std::string_view>& payloads,
                                                           std::chrono::milliseconds each, Deadline all) {
  std::vector<std::optional<std::string>> urls(payloads.size());
  size_t next = 0;
  while (next < payloads.size()) {
    std::optional<DecoderPool::Lease> lease = pool_->acquire(all);
    if (!lease) break;
    // The payloads from `next` on, as many as one request holds (one at least), in one exchange:
    // the decoder answers each in turn, and each answer has `each` to come.
    size_t end = next;
    std::string blob;
    json sizes = json::array();
    while (end < payloads.size() && (end == next || blob.size() + payloads[end].size() <= kMaxLinkBatchBytes)) {
      blob.append(payloads[end]);
      sizes.push_back(payloads[end].size());
      ++end;
    }
    const auto eachCpu = std::chrono::ceil<std::chrono::seconds>(each).count() + 1;
    const std::string request = json{{"op", "links"}, {"sizes", sizes}, {"cpu", eachCpu}}.dump();
    bool failed = false;
    for (size_t k = next; k < end; ++k) {
      const Deadline deadline = std::min(all, std::chrono::steady_clock::now() + each);
      const std::optional<wire::Frame> frame =
          k == next ? (*lease)->exchange(request, blob, -1, deadline) : (*lease)->next(deadline);
      const json answer = frame ? json::parse(frame->json, nullptr, false) : json();
      if (!answer.is_object()) {
        (*lease)->end();
        next = k + 1;  // this payload's decoder failed: it alone goes without an address
        failed = true;
        break;
      }
      urls[k] = answers::linkUrl(answer);
    }
    if (!failed) next = end;
  }
  return urls;
}

}  // namespace messagesd

#include "decoder/decoders.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/text.h"
#include "content/attachment_caps.h"
#include "decoder/answers.h"

namespace messagesd {

using nlohmann::json;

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

using Lane = DecoderPool::Lane;
using Clock = std::chrono::steady_clock;

thread_local uint64_t currentClient = 0;

// What an ordinary step of each kind takes, on a slow machine: a step held longer counts as slow
// and lets its lane start another decoder.
constexpr Decoders::Time kOrdinaryPicture{2000};  // an image, a PDF read, a video frame
constexpr Decoders::Time kOrdinaryText{1000};     // a document's text, a media file's duration
constexpr Decoders::Time kOrdinaryPage{1000};     // a page of link previews
// A request is sent to another decoder this often at most when its decoder turns out to have
// ended or spoken out of turn before the request went out (nothing of this request's doing).
constexpr int kTries = 3;

// CPU seconds a step of `time` may spend, with a second to spare.
std::chrono::seconds cpuFor(std::chrono::milliseconds time) {
  return std::chrono::ceil<std::chrono::seconds>(time) + std::chrono::seconds(1);
}

// Whether the answer repeats the number of the request it answers.
bool inStep(const json& answer, uint64_t number) {
  const auto it = answer.find("n");
  return it != answer.end() && it->is_number_unsigned() && it->get<uint64_t>() == number;
}

// Whether the decoder says it ends after this answer: it is ended now, before another request
// could go to it.
bool endsAfter(const json& answer) {
  const auto it = answer.find("end");
  return it != answer.end() && *it == true;
}

}  // namespace

DecodeClient::DecodeClient(uint64_t key) : previous_(currentClient) { currentClient = key; }
DecodeClient::~DecodeClient() { currentClient = previous_; }
uint64_t DecodeClient::current() { return currentClient; }

struct Decoders::Step {
  Lane lane;
  Time time;
  Time ordinary;
};

std::optional<json> Decoders::ask(const Step& step, json request, int fd,
                                  const std::function<bool(json&)>& believe) {
  const Clock::time_point waitUntil = Clock::now() + pool_->options().maxWait;
  const std::optional<FailedFiles::Identity> file = FailedFiles::of(fd);
  if (file && failed_.failed(*file)) return std::nullopt;
  const DecoderPool::Ticket ticket{.lane = step.lane, .client = DecodeClient::current(), .ordinary = step.ordinary,
                                   .cpu = cpuFor(step.time)};
  bool fileFailed = false;
  std::optional<json> answer;
  for (int tries = 0; tries < kTries; ++tries) {
    std::optional<DecoderPool::Lease> lease = pool_->acquire(ticket, waitUntil);
    if (!lease) break;
    const uint64_t number = (*lease)->number();
    request["n"] = number;
    request["cpu"] = ticket.cpu.count();
    // Its whole time from now, however long it waited.
    const std::optional<wire::Frame> frame =
        (*lease)->exchange(request.dump(), {}, fd, Clock::now() + step.time);
    if (!frame && !(*lease)->sent()) continue;
    if (frame) answer = answers::parse(frame->json);
    if (!answer || !inStep(*answer, number) || !believe(*answer)) {
      (*lease)->end();  // a decoder that fails or speaks out of form or out of step is not asked again
      answer.reset();
      fileFailed = true;
    } else if (endsAfter(*answer)) {
      (*lease)->end();
    }
    break;
  }
  if (file && fileFailed) failed_.remember(*file);
  return answer;
}

std::optional<json> Decoders::image(int fd, int64_t budget, ImageFormats formats, Time time) {
  std::optional<json> answer =
      ask({Lane::media, time, kOrdinaryPicture}, {{"op", "image"}, {"budget", budget}, {"formats", formats.bits()}}, fd,
          [&](json& a) { return !a.contains("image") || answers::imageObject(a["image"], budget, answers::Origin::attachment); });
  if (!answer || !answer->contains("image")) return std::nullopt;
  return std::move((*answer)["image"]);
}

std::optional<Decoders::PdfRead> Decoders::pdf(int fd, std::optional<int> pages, int64_t budget, Time time) {
  json request = {{"op", "pdf"}, {"budget", budget}, {"pages", nullptr}};
  if (pages) request["pages"] = *pages;
  int64_t left = budget;
  std::optional<json> answer = ask({Lane::media, time, kOrdinaryPicture}, std::move(request), fd, [&](json& a) {
    return !a.contains("fields") || answers::pdfFields(a["fields"], left);
  });
  if (!answer || !answer->contains("fields")) return std::nullopt;
  return PdfRead{std::move((*answer)["fields"]), left};
}

std::optional<double> Decoders::duration(int fd, Time time) {
  const std::optional<json> answer = ask({Lane::media, time, kOrdinaryText}, {{"op", "duration"}}, fd,
                                         [](json& a) { return !a.contains("seconds") || a["seconds"].is_number(); });
  if (!answer || !answer->contains("seconds")) return std::nullopt;
  return (*answer)["seconds"].get<double>();
}

std::optional<json> Decoders::videoFrame(int fd, double at, int64_t budget, Time time) {
  std::optional<json> answer =
      ask({Lane::media, time, kOrdinaryPicture}, {{"op", "frame"}, {"at", at}, {"budget", budget}}, fd,
          [&](json& a) { return !a.contains("image") || answers::imageObject(a["image"], budget, answers::Origin::frame); });
  if (!answer || !answer->contains("image")) return std::nullopt;
  return std::move((*answer)["image"]);
}

std::optional<std::string> Decoders::documentText(int fd, DocumentType type, size_t maxBytes, Time time) {
  const std::optional<json> answer =
      ask({Lane::media, time, kOrdinaryText},
          {{"op", "document"}, {"type", static_cast<int>(type)}, {"maxBytes", maxBytes}}, fd,
          [&](json& a) { return !a.contains("text") || answers::text(a, maxBytes); });
  if (!answer) return std::nullopt;
  return answers::text(*answer, maxBytes);
}

std::optional<std::string> Decoders::transcribe(int fd, const std::string& modelDir, std::chrono::seconds timeout) {
  // The recognition's own time, and a little for the decoder to answer.
  const Time time = timeout + std::chrono::seconds(5);
  const std::optional<json> answer =
      ask({Lane::speech, time, time}, {{"op", "transcribe"}, {"model", modelDir}, {"seconds", timeout.count()}}, fd,
          [](json& a) { return !a.contains("text") || answers::text(a, answers::kMaxTranscriptBytes); });
  if (!answer) return std::nullopt;
  return answers::text(*answer, answers::kMaxTranscriptBytes);
}

std::vector<std::optional<std::string>> Decoders::linkUrls(const std::vector<std::string_view>& payloads,
                                                           std::chrono::milliseconds each,
                                                           std::chrono::milliseconds all) {
  std::vector<std::optional<std::string>> urls(payloads.size());
  const Clock::time_point waitUntil = Clock::now() + pool_->options().maxWait;
  const DecoderPool::Ticket ticket{
      .lane = Lane::links, .client = DecodeClient::current(), .ordinary = kOrdinaryPage, .cpu = cpuFor(each)};
  std::optional<Clock::time_point> pageEnd;  // the page's time runs from its first decoder
  size_t next = 0;
  int tries = 0;
  while (next < payloads.size()) {
    std::optional<DecoderPool::Lease> lease = pool_->acquire(ticket, pageEnd ? std::min(*pageEnd, waitUntil) : waitUntil);
    if (!lease) break;
    if (!pageEnd) pageEnd = Clock::now() + all;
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
    const uint64_t first = (*lease)->number(static_cast<int>(end - next));
    const std::string request =
        json{{"op", "links"}, {"sizes", sizes}, {"cpu", ticket.cpu.count()}, {"n", first}}.dump();
    bool failed = false;
    for (size_t k = next; k < end; ++k) {
      const Clock::time_point deadline = std::min(*pageEnd, Clock::now() + each);
      const std::optional<wire::Frame> frame =
          k == next ? (*lease)->exchange(request, blob, -1, deadline) : (*lease)->next(deadline);
      if (!frame && k == next && !(*lease)->sent() && ++tries < kTries) {
        failed = true;  // the decoder was gone before it was asked: the same payloads go to another
        break;
      }
      const std::optional<json> answer = frame ? answers::parse(frame->json) : std::nullopt;
      if (!answer || !inStep(*answer, first + (k - next))) {
        (*lease)->end();
        next = k + 1;  // this payload's decoder failed: it alone goes without an address
        failed = true;
        break;
      }
      urls[k] = answers::linkUrl(*answer);
      if (k + 1 == end && endsAfter(*answer)) (*lease)->end();
    }
    if (!failed) next = end;
  }
  return urls;
}

}  // namespace messagesd

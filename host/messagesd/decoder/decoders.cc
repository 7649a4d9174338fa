#include "decoder/decoders.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "content/attachment_caps.h"
#include "decoder/answers.h"

namespace messagesd {

using nlohmann::json;

namespace {

// A program beside the running executable.
std::string besideSelf(const char* name) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / name).string();
}

}  // namespace

std::string Decoders::defaultProgram() { return besideSelf("zelk-messages-decoder"); }

std::string Decoders::defaultLinkProgram() { return besideSelf("zelk-messages-link-decoder"); }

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
    decoders = std::make_shared<Decoders>(std::make_shared<DecoderPool>(
        DecoderPool::Options{.program = defaultProgram(), .linkProgram = defaultLinkProgram()}));
    owner = ::getpid();
  }
  return decoders;
}

namespace {

using Lane = DecoderPool::Lane;
using Clock = std::chrono::steady_clock;

thread_local int currentClient = -1;
thread_local std::string currentSender;

// What an ordinary step of each kind takes, on a slow machine: a step held longer counts as slow
// and lets its lane start another decoder.
constexpr Decoders::Time kOrdinaryPicture{2000};  // an image, a PDF read, a video frame
constexpr Decoders::Time kOrdinaryText{1000};     // a document's text, a media file's duration
constexpr Decoders::Time kOrdinaryPage{1000};     // a page of link previews
// A request is sent to another decoder this often at most when its decoder turns out to have
// ended or spoken out of turn before the request went out (nothing of this request's doing).
constexpr int kTries = 3;

// What a request asks, whatever its number and share: failures are remembered for the question.
std::string questionOf(const json& request) {
  json q = request;
  q.erase("n");
  q.erase("cpu");
  return q.dump();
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

DecodeClient::DecodeClient(int connection) : previous_(currentClient) { currentClient = connection; }
DecodeClient::~DecodeClient() { currentClient = previous_; }
int DecodeClient::connection() { return currentClient; }

DecodeSender::DecodeSender(std::string sender) : previous_(std::move(currentSender)) { currentSender = std::move(sender); }
DecodeSender::~DecodeSender() { currentSender = std::move(previous_); }
const std::string& DecodeSender::current() { return currentSender; }

std::chrono::seconds Decoders::shareOf(std::chrono::milliseconds time) const {
  const double seconds = std::chrono::duration<double>(time).count() * shareOfTime_;
  return std::chrono::seconds(std::max<int64_t>(1, static_cast<int64_t>(std::ceil(seconds))));
}

struct Decoders::Step {
  Lane lane;
  Time time;
  Time ordinary;
};

DecoderPool::Ending Decoders::endingOf(const DecoderPool::Lease& lease) {
  switch (lease->handle() ? lease->handle()->endedBy() : DecoderHandle::Ended::no) {
    case DecoderHandle::Ended::threads:
    case DecoderHandle::Ended::cpuShare: return DecoderPool::Ending::onItsOwn;
    case DecoderHandle::Ended::idleCpu: return DecoderPool::Ending::notOnItsOwn;
    case DecoderHandle::Ended::no: break;
  }
  // Ended for what it sent: its zygote tells of the SIGKILL that ended it.
  if (lease->brokeTheWire()) return DecoderPool::Ending::onItsOwn;
  return pool_->endingOf(lease);
}

namespace {

// What a request reads, as a log line names it.
std::string readingOf(const json& request) {
  const std::string op = request.value("op", "");
  if (op == "image") return "an image";
  if (op == "pdf") return "a PDF";
  if (op == "duration") return "a duration";
  if (op == "frame") return "a video frame";
  if (op == "document") return "a document";
  if (op == "transcribe") return "speech";
  return "\"" + op + "\"";
}

// The file at `fd` opened anew, at its start, for one decoder: copies of a descriptor share one
// offset, which a decoder that read the file before moved (one that failed, or another step's), or
// may still move as it ends. None where it cannot be opened anew: `fd` is then set to its start.
UniqueFd atStart(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd file(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) ::lseek(fd, 0, SEEK_SET);
  return file;
}

// How a decoder ended, as its zygote told it.
std::string endedAs(const ZygoteProcess::DecoderEnd& end) {
  if (end.signal != 0) {
    const char* name = ::sigabbrev_np(end.signal);
    return "it ended by " + (name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(end.signal));
  }
  std::string said = "it exited with status " + std::to_string(end.status);
  switch (end.status) {
    case kThreadRefusedStatus: said += ", refused a thread"; break;
    case kOwnThreadsStatus: said += ", refused a thread: its own filled its bound"; break;
    case kNoStackStatus: said += ", refused a thread: no room for its stack"; break;
    case kLentThreadEndedStatus: said += ", a lent thread ended"; break;
    default: break;
  }
  return said;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

}  // namespace

void Decoders::noteFailure(const json& request, const DecoderPool::Lease& lease, std::chrono::milliseconds time,
                           DecoderPool::Ending ending, const std::string& verdict) {
  using Failure = DecoderProcess::Failure;
  // The zygote's word on its end: the decoder ended by itself or was ended, and is reaped at once.
  const std::optional<ZygoteProcess::DecoderEnd> end = pool_->endOf(lease, Clock::now() + std::chrono::seconds(1));
  const DecoderHandle::Ended watched = lease->handle() ? lease->handle()->endedBy() : DecoderHandle::Ended::no;
  std::string why;
  if (lease->failure() == Failure::deadline) {
    why = "its time ran out (" + secondsText(std::chrono::duration<double>(time).count()) + ")";
  } else if (watched == DecoderHandle::Ended::threads) {
    why = "it was ended for running too many threads";
  } else if (watched == DecoderHandle::Ended::cpuShare) {
    why = "it was ended for spending past its CPU share";
  } else if (lease->brokeTheWire()) {
    why = "it broke the wire";
  } else if (end) {
    why = endedAs(*end);
  } else {
    why = ending == DecoderPool::Ending::untold ? "its zygote did not say how it ended" : "its zygote ended";
  }
  // What it spent on the read: its zygote counted all it spent, to its end.
  const double cpu = std::max(0.0, end ? end->cpuSeconds - lease->cpuAtMark() : lease->cpuSinceMark());
  std::string line =
      "a decoder failed to read " + readingOf(request) + ": " + why + ", after " + secondsText(cpu) + " of CPU on it";
  if (end) line += ", at a peak of " + std::to_string(end->peakBytes >> 20) + " MiB";
  pool_->log(line + "; " + verdict);
}

std::optional<json> Decoders::ask(const Step& step, json request, int fd,
                                  const std::function<bool(json&)>& believe) {
  const Clock::time_point waitUntil = Clock::now() + pool_->options().maxWait;
  const std::optional<FailedFiles::Identity> file = FailedFiles::of(fd);
  const std::string question = questionOf(request);
  if (file && failed_.failed(*file, question)) return std::nullopt;
  const DecoderPool::Ticket ticket{.lane = step.lane, .sender = DecodeSender::current(), .ordinary = step.ordinary,
                                   .cpu = shareOf(step.time), .client = DecodeClient::connection()};
  bool filesFault = false;
  // A decoder that failed by nothing of the file's doing (a thread refused it for room others
  // took, a signal from outside, its zygote's end) has the file read again in another decoder, once.
  bool readAgain = true;
  std::optional<json> answer;
  for (int tries = 0; tries < kTries;) {
    std::optional<DecoderPool::Lease> lease = pool_->acquire(ticket, waitUntil);
    if (!lease) break;
    const uint64_t number = (*lease)->number();
    request["n"] = number;
    request["cpu"] = ticket.cpu.count();
    const UniqueFd file = atStart(fd);
    // Its whole time from now, however long it waited.
    const std::optional<wire::Frame> frame =
        (*lease)->exchange(request.dump(), {}, file ? file.get() : fd, Clock::now() + step.time);
    if (!frame) {
      using Failure = DecoderProcess::Failure;
      const Failure why = (*lease)->failure();
      if (why == Failure::notSent) {  // another decoder takes it
        ++tries;
        continue;
      }
      if (why != Failure::broken && why != Failure::deadline) break;  // refused, or nobody asks any more
      // A decoder that crashed, broke a limit or was ended for its CPU or threads failed on the
      // file, not one its zygote's end took along or a signal from outside ended; one whose time
      // ran out failed on it only when it had its whole share of CPU.
      const DecoderPool::Ending ending = why == Failure::broken ? endingOf(*lease) : DecoderPool::Ending::notOnItsOwn;
      filesFault = ending == DecoderPool::Ending::onItsOwn ||
                   (why == Failure::deadline && (*lease)->cpuSinceMark() >= static_cast<double>(ticket.cpu.count()));
      // An end its zygote has not told of may be a crash all the same: what a crash would have
      // taught goes with the zygote, though the file is not held against it.
      if (filesFault || ending == DecoderPool::Ending::untold) pool_->retire(*lease);
      const bool again = !filesFault && why == Failure::broken && readAgain;
      noteFailure(request, *lease, step.time, ending,
                  filesFault ? "the file is remembered"
                  : again    ? "not held against the file: read again in another decoder"
                             : "not held against the file");
      if (!again) break;
      readAgain = false;
      continue;
    }
    answer = answers::parse(frame->json);
    if (!answer || !inStep(*answer, number) || !believe(*answer)) {
      (*lease)->end();  // a decoder that speaks out of form or out of step is not asked again
      answer.reset();
      filesFault = true;
      pool_->retire(*lease);
      pool_->log("a decoder failed to read " + readingOf(request) + ": it answered out of form; the file is remembered");
    } else if (endsAfter(*answer)) {
      (*lease)->end();
    }
    break;
  }
  if (file && filesFault) failed_.remember(*file, question);
  return answer;
}

std::optional<json> Decoders::image(int fd, int64_t budget, ImageFormats formats, Time time) {
  std::optional<json> answer =
      ask({Lane::media, time, kOrdinaryPicture}, {{"op", "image"}, {"budget", budget}, {"formats", formats.bits()}}, fd,
          [&](json& a) {
            return answers::onlyKeys(a, {"image"}) &&
                   (!a.contains("image") || answers::imageObject(a["image"], budget, answers::Origin::attachment));
          });
  if (!answer || !answer->contains("image")) return std::nullopt;
  return std::move((*answer)["image"]);
}

std::optional<Decoders::PdfRead> Decoders::pdf(int fd, std::optional<int> pages, int64_t budget, Time time) {
  json request = {{"op", "pdf"}, {"budget", budget}, {"pages", nullptr}};
  if (pages) request["pages"] = *pages;
  int64_t left = budget;
  std::optional<json> answer = ask({Lane::media, time, kOrdinaryPicture}, std::move(request), fd, [&](json& a) {
    return answers::onlyKeys(a, {"fields"}) && (!a.contains("fields") || answers::pdfFields(a["fields"], left));
  });
  if (!answer || !answer->contains("fields")) return std::nullopt;
  return PdfRead{std::move((*answer)["fields"]), left};
}

std::optional<double> Decoders::duration(int fd, Time time) {
  const std::optional<json> answer = ask({Lane::media, time, kOrdinaryText}, {{"op", "duration"}}, fd,
                                         [](json& a) {
                                           return answers::onlyKeys(a, {"seconds"}) &&
                                                  (!a.contains("seconds") || a["seconds"].is_number());
                                         });
  if (!answer || !answer->contains("seconds")) return std::nullopt;
  return (*answer)["seconds"].get<double>();
}

std::optional<json> Decoders::videoFrame(int fd, double at, int64_t budget, Time time) {
  std::optional<json> answer =
      ask({Lane::media, time, kOrdinaryPicture}, {{"op", "frame"}, {"at", at}, {"budget", budget}}, fd,
          [&](json& a) {
            return answers::onlyKeys(a, {"image"}) &&
                   (!a.contains("image") || answers::imageObject(a["image"], budget, answers::Origin::frame));
          });
  if (!answer || !answer->contains("image")) return std::nullopt;
  return std::move((*answer)["image"]);
}

std::optional<std::string> Decoders::documentText(int fd, DocumentType type, size_t maxBytes, Time time) {
  const std::optional<json> answer =
      ask({Lane::media, time, kOrdinaryText},
          {{"op", "document"}, {"type", static_cast<int>(type)}, {"maxBytes", maxBytes}}, fd,
          [&](json& a) { return answers::onlyKeys(a, {"text"}) && (!a.contains("text") || answers::text(a, maxBytes)); });
  if (!answer) return std::nullopt;
  return answers::text(*answer, maxBytes);
}

std::optional<std::string> Decoders::transcribe(int fd, const std::string& modelDir, std::chrono::seconds timeout) {
  // The recognition's own time, and a little for the decoder to answer.
  const Time time = timeout + std::chrono::seconds(5);
  const std::optional<json> answer =
      ask({Lane::speech, time, time}, {{"op", "transcribe"}, {"model", modelDir}, {"seconds", timeout.count()}}, fd,
          [](json& a) {
            return answers::onlyKeys(a, {"text"}) && (!a.contains("text") || answers::text(a, answers::kMaxTranscriptBytes));
          });
  if (!answer) return std::nullopt;
  return answers::text(*answer, answers::kMaxTranscriptBytes);
}

class Decoders::LinkPage {
 public:
  LinkPage(const std::vector<LinkPayload>& payloads, std::chrono::milliseconds all)
      : payloads_(payloads), all_(all), end_(Clock::now() + all), urls_(payloads.size()) {}

  const std::vector<LinkPayload>& payloads() const { return payloads_; }
  std::chrono::milliseconds all() const { return all_; }
  Clock::time_point end() const { return end_; }
  // The time a preview has, once the page's senders are known.
  std::chrono::milliseconds share() const { return share_; }
  const FailedLinks::Digest& digest(size_t i) const { return digests_[i]; }
  std::vector<std::optional<std::string>>& urls() { return urls_; }

  // The senders of the previews not remembered as failed, in the order their first previews come,
  // those that were slow last; and the share of each preview.
  void plan(const FailedLinks& failed, std::chrono::milliseconds each) {
    digests_.reserve(payloads_.size());
    for (size_t i = 0; i < payloads_.size(); ++i) {
      digests_.push_back(FailedLinks::digestOf(payloads_[i].bytes));
      const std::string& name = payloads_[i].sender;
      if (failed.failed(name, digests_.back())) continue;
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const LinkSender& s) { return s.name == name; });
      if (it == queue_.end()) it = queue_.insert(queue_.end(), LinkSender{name, {}, failed.slow(name)});
      it->indices.push_back(i);
    }
    std::stable_partition(queue_.begin(), queue_.end(), [](const LinkSender& s) { return !s.slow; });
    // Half the page's time over the turns its senders take: the other half is for the decoders'
    // starts and ends, and for senders read again after one of their previews failed.
    const size_t turns = std::max<size_t>(1, (queue_.size() + kLinkSendersAtOnce - 1) / kLinkSendersAtOnce);
    share_ = std::min(each, std::max(kLeastLinkTime, all_ / (2 * static_cast<int64_t>(turns))));
  }
  size_t senders() const { return queue_.size(); }

  // The next sender to read, none when every one has been.
  std::optional<LinkSender> next() {
    std::lock_guard<std::mutex> hold(lock_);
    if (queue_.empty()) return std::nullopt;
    LinkSender s = std::move(queue_.front());
    queue_.pop_front();
    return s;
  }
  void later(LinkSender sender) {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back(std::move(sender));
  }

 private:
  const std::vector<LinkPayload>& payloads_;
  const std::chrono::milliseconds all_;
  const Clock::time_point end_;
  std::chrono::milliseconds share_{0};
  std::vector<FailedLinks::Digest> digests_;
  std::vector<std::optional<std::string>> urls_;  // each written by the one thread reading its sender
  std::mutex lock_;
  std::deque<LinkSender> queue_;
};

std::vector<std::optional<std::string>> Decoders::linkUrls(const std::vector<std::string_view>& payloads,
                                                           std::chrono::milliseconds each,
                                                           std::chrono::milliseconds all) {
  std::vector<LinkPayload> mine;
  for (std::string_view p : payloads) mine.push_back({p, DecodeSender::current()});
  return linkUrls(mine, each, all);
}

std::vector<std::optional<std::string>> Decoders::linkUrls(const std::vector<LinkPayload>& payloads,
                                                           std::chrono::milliseconds each,
                                                           std::chrono::milliseconds all) {
  LinkPage page(payloads, all);
  page.plan(failedLinks_, each);
  // A few senders read at once, each on a thread of its own (this one among them).
  const int client = DecodeClient::connection();
  const auto work = [&] {
    try {
      const DecodeClient as(client);
      while (std::optional<LinkSender> sender = page.next()) {
        if (std::optional<LinkSender> rest = senderLinks(page, *sender)) page.later(std::move(*rest));
      }
    } catch (...) {
      // Out of resources: those previews go without their addresses.
    }
  };
  std::vector<std::thread> others;
  try {
    for (size_t i = 1; i < std::min<size_t>(page.senders(), kLinkSendersAtOnce); ++i) others.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads: fewer read at once.
  }
  work();
  for (std::thread& t : others) t.join();
  return std::move(page.urls());
}

std::optional<Decoders::LinkSender> Decoders::senderLinks(LinkPage& page, const LinkSender& sender) {
  const std::vector<LinkPayload>& payloads = page.payloads();
  const std::vector<size_t>& indices = sender.indices;
  const Clock::time_point waitUntil = std::min(page.end(), Clock::now() + pool_->options().maxWait);
  // A lease serves a page: its share is the page's; each preview has its own in the request.
  const DecoderPool::Ticket ticket{.lane = Lane::links, .sender = sender.name, .ordinary = kOrdinaryPage,
                                   .cpu = shareOf(page.all()), .client = DecodeClient::connection()};
  const std::chrono::milliseconds time = sender.slow ? kLeastLinkTime : page.share();
  const int64_t eachShare = shareOf(time).count();
  // What a preview's decoder spends on it before its time runs out when the preview is at fault.
  const double faultCpuSeconds = linkShareOfTime_ * std::chrono::duration<double>(time).count();
  // The previews of the sender from `k` on, read after the page's other senders: this one's
  // decoder failed on the one before. `slow` when that one ran past its time. A copy of a preview
  // that failed is not read again.
  const auto rest = [&](size_t k, bool slow) -> std::optional<LinkSender> {
    LinkSender later{sender.name, {}, sender.slow || slow};
    for (; k < indices.size(); ++k) {
      if (!failedLinks_.failed(sender.name, page.digest(indices[k]))) later.indices.push_back(indices[k]);
    }
    if (later.indices.empty()) return std::nullopt;
    return later;
  };
  size_t next = 0;
  int tries = 0;
  while (next < indices.size()) {
    std::optional<DecoderPool::Lease> lease = pool_->acquire(ticket, waitUntil);
    // The page is over, or no decoder can be had.
    if (!lease || Clock::now() >= page.end()) return std::nullopt;
    // The payloads from `next` on, as many as one request holds (one at least), in one exchange:
    // the decoder answers each in turn, and each answer has its time to come.
    size_t end = next;
    std::string blob;
    json sizes = json::array();
    while (end < indices.size() &&
           (end == next || blob.size() + payloads[indices[end]].bytes.size() <= kMaxLinkBatchBytes)) {
      blob.append(payloads[indices[end]].bytes);
      sizes.push_back(payloads[indices[end]].bytes.size());
      ++end;
    }
    const size_t from = next;
    const uint64_t first = (*lease)->number(static_cast<int>(end - from));
    const std::string request =
        json{{"op", "links"}, {"sizes", sizes}, {"cpu", eachShare}, {"n", first}}.dump();
    for (size_t k = from; k < end; ++k) {
      const Clock::time_point deadline = std::min(page.end(), Clock::now() + time);
      (*lease)->markCpu();  // what this preview's decoder spends on it
      const std::optional<wire::Frame> frame =
          k == from ? (*lease)->exchange(request, blob, -1, deadline, answers::kMaxLinkAnswerBytes)
                    : (*lease)->next(deadline, answers::kMaxLinkAnswerBytes);
      const FailedLinks::Digest& digest = page.digest(indices[k]);
      if (!frame) {
        const DecoderProcess::Failure why = (*lease)->failure();
        if (why == DecoderProcess::Failure::abandoned) return std::nullopt;  // nobody reads them
        if (k == from && !(*lease)->sent()) {
          if (++tries < kTries) break;  // the decoder was gone before it was asked: another takes them
          return rest(k + 1, false);
        }
        // Whatever fails once the page's time is over is put down to the page's end, not to the
        // preview: it is read again by a later view.
        if (Clock::now() >= page.end()) return std::nullopt;
        if (why == DecoderProcess::Failure::deadline) {
          // Past its time: the preview's fault only when its decoder spent the preview's CPU share
          // on it; one merely slow to get the CPU (a busy machine) is read again by a later view.
          if ((*lease)->cpuSinceMark() < faultCpuSeconds) return rest(k + 1, false);
          failedLinks_.remember(sender.name, digest);
          failedLinks_.rememberSlow(sender.name);
          return rest(k + 1, true);
        }
        // Taken along by its zygote's end: nothing of the preview's doing, read again. Untold by
        // its zygote: read again too, by a fresh zygote's decoder.
        if (const DecoderPool::Ending ending = endingOf(*lease); ending != DecoderPool::Ending::onItsOwn) {
          if (ending == DecoderPool::Ending::untold) pool_->retire(*lease);
          return rest(k, false);
        }
        failedLinks_.remember(sender.name, digest);
        pool_->retire(*lease);
        return rest(k + 1, false);
      }
      const std::optional<json> answer = answers::parse(frame->json);
      if (!answer || !inStep(*answer, first + (k - from)) || !answers::linkInForm(*answer)) {
        (*lease)->end();  // a decoder that answers out of form is asked nothing more
        failedLinks_.remember(sender.name, digest);
        pool_->retire(*lease);
        return rest(k + 1, false);
      }
      page.urls()[indices[k]] = answers::linkUrl(*answer);
      if (k + 1 == end && endsAfter(*answer)) (*lease)->end();
      next = k + 1;
    }
  }
  return std::nullopt;
}

}  // namespace messagesd

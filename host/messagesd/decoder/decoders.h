// Decoders: the server's way to have other people's content decoded, each call one exchange with
// a decoder process of the pool (decoder_pool.h) that serves the content's sender and no other.
// The server opens the file and hands over the descriptor; the decoder opens nothing of the
// caller's. A call first waits its turn for a decoder of its lane (bounded by the pool), then has
// its kind's whole time to be decoded, and a CPU share of most of that time. A call that is not
// answered in time, or whose decoder crashes or breaks a limit, answers none, as an undecodable
// file does; the decoder is then ended. The file is remembered with what was asked of it
// (failed_files.h), so that later calls asking the same answer none at once, only when the
// failure was the file's own: its decoder spent the request's whole CPU share, hit a limit,
// crashed, or answered out of form; not when the time ran out with less CPU spent (the machine
// was busy, the decoder was stopped), nor when the client went. A decoder that ended by nothing of
// the file's doing (its zygote's end, a signal from another process, a thread the kernel refused
// it for room others took, a lent thread's end, an end its zygote did not tell of) has the file
// read again in another decoder, once, from its start: each decoder is handed the file opened
// anew. Each
// failure is said once in the pool's log: how the decoder ended, its CPU and its peak memory, never
// the file's name. Link previews are read a page at
// a time within the page's own time, and remembered by their payloads instead (linkUrls). Answers
// are checked before they are believed: a decoder reads hostile bytes, so what it says back is
// held to the depth, the values, the shape and the bounds of a real answer, and must carry the
// number of the request it answers.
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
#include "decoder/failed_links.h"
#include "platform/documents.h"
#include "platform/images.h"

namespace messagesd {

// The client on whose behalf this thread decodes: its connection, set for as long as the object
// lives. Once the client has closed it, its waiting and decoding end. -1 when none is set.
class DecodeClient {
 public:
  explicit DecodeClient(int connection);
  ~DecodeClient();
  DecodeClient(const DecodeClient&) = delete;
  DecodeClient& operator=(const DecodeClient&) = delete;
  static int connection();

 private:
  int previous_;
};

// Whose content this thread decodes, set for as long as the object lives: decoders serve one
// sender each, and are shared fairly between senders. The store names senders ("handle:<id>",
// "me" for the user's own messages, "message:<row>" for a message without a sender); "" when
// none is set.
class DecodeSender {
 public:
  explicit DecodeSender(std::string sender);
  ~DecodeSender();
  DecodeSender(const DecodeSender&) = delete;
  DecodeSender& operator=(const DecodeSender&) = delete;
  static const std::string& current();

 private:
  std::string previous_;
};

class Decoders {
 public:
  // The time a step has to be decoded once it has its decoder.
  using Time = std::chrono::milliseconds;
  // Most bytes of link-preview payloads sent in one request (a larger payload goes alone).
  static constexpr size_t kMaxLinkBatchBytes = 4u << 20;
  // The senders of one page whose previews are read at once, each by its own decoder: all but one
  // of the decoders the link lane runs, so that another chat's previews find one at once however
  // long a page keeps the others busy.
  static constexpr int kLinkSendersAtOnce = DecoderPool::kLinkDecoders - 1;
  // The least time a preview has, and all a preview of a sender that was slow has: a real preview
  // takes well under a millisecond, the largest one the bounds let through a few.
  static constexpr std::chrono::milliseconds kLeastLinkTime{50};

  // The decoders of this process: the program "zelk-messages-decoder" beside the running
  // executable, started on first use.
  static std::shared_ptr<Decoders> shared();
  // The program `shared` runs.
  static std::string defaultProgram();

  // The part of a step's time that is its CPU share: a decoder that spends it has decoded long
  // enough that the file is at fault, even on a machine that gives it only most of a core.
  static constexpr double kShareOfTime = 0.9;
  // The part of a link preview's time that is its CPU share: a page reads kLinkSendersAtOnce
  // senders at once, and on two CPUs the server's own work beside them leaves each decoder about a
  // third of one; a real preview takes a few milliseconds of its 50 or more.
  static constexpr double kLinkShareOfTime = 0.3;

  // The programs `shared` runs for link previews.
  static std::string defaultLinkProgram();

  explicit Decoders(std::shared_ptr<DecoderPool> pool, double shareOfTime = kShareOfTime,
                    double linkShareOfTime = kLinkShareOfTime)
      : pool_(std::move(pool)), shareOfTime_(shareOfTime), linkShareOfTime_(linkShareOfTime) {}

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
  // A document's text, at most `maxBytes` (cut on a character boundary); for RTFD, `fd` is the
  // folder's TXT.rtf.
  std::optional<std::string> documentText(int fd, DocumentType type, size_t maxBytes, Time time);
  // Speech in the audio at `fd`, recognised with the model in `modelDir` within `timeout`.
  std::optional<std::string> transcribe(int fd, const std::string& modelDir, std::chrono::seconds timeout);
  // The addresses of link-preview payloads, in order; none for a payload without one. The page's
  // previews have `all` from this call, waiting for decoders included: one not read by then goes
  // without its address, and its decoder is ended. Each sender's payloads go to a decoder of the
  // link lane that serves that sender, in one exchange, kLinkSendersAtOnce senders at a time. A
  // preview has its share of the page's time: half of it over the turns the page's senders take,
  // at most `each` and at least kLeastLinkTime, so every sender has its turn however slow the
  // others are. One whose decoder fails (it crashes, breaks a limit, answers out of form or more
  // than a link's answer holds) or that runs past its share costs only its own address; it is
  // remembered (failedLinks), and later pages answer none for it at once, only when that was the
  // preview's fault: its decoder failed, or spent the preview's CPU share (linkShareOfTime of its
  // time) before its time ran out. The sender's other previews go to another of its decoders after the
  // page's other senders. A sender whose preview was remembered for running past its time is read
  // after the other senders of this page and of later ones, and its previews have kLeastLinkTime
  // each. A preview cut short by the page's end, or whose decoder was slow to get the CPU, is not
  // remembered.
  struct LinkPayload {
    std::string_view bytes;
    std::string sender;
  };
  std::vector<std::optional<std::string>> linkUrls(const std::vector<LinkPayload>& payloads,
                                                   std::chrono::milliseconds each, std::chrono::milliseconds all);
  // The same, every payload of the current sender (DecodeSender).
  std::vector<std::optional<std::string>> linkUrls(const std::vector<std::string_view>& payloads,
                                                   std::chrono::milliseconds each, std::chrono::milliseconds all);

  DecoderPool& pool() const { return *pool_; }
  FailedFiles& failedFiles() { return failed_; }
  FailedLinks& failedLinks() { return failedLinks_; }

 private:
  struct Step;
  // The answer to `request`, when the decoder gives one that `believe` takes; a decoder whose
  // answer is not believed is ended, and the file counts as failed.
  std::optional<nlohmann::json> ask(const Step& step, nlohmann::json request, int fd,
                                    const std::function<bool(nlohmann::json&)>& believe);

  // How a decoder whose exchange broke came to its end: on its own when the watch ended it for its
  // threads or its CPU share, it broke the wire, or it ended of what it read (a crash, a limit, an
  // abort); not when its zygote's end took it along, the watch ended it idle, a signal from
  // outside ended it, the kernel refused it a thread for room others took, or a lent thread ended.
  DecoderPool::Ending endingOf(const DecoderPool::Lease& lease);
  // Says once in the pool's log why a read of `request` failed in the leased decoder: how it
  // ended, its CPU on the read and its peak memory, and what the failure means for the file.
  void noteFailure(const nlohmann::json& request, const DecoderPool::Lease& lease, std::chrono::milliseconds time,
                   DecoderPool::Ending ending, const std::string& verdict);
  std::chrono::seconds shareOf(std::chrono::milliseconds time) const;
  // A page of previews being read: its payloads, its end, the time each preview has, and the
  // senders still to be read, in turn. Shared by the threads that read it.
  class LinkPage;
  struct LinkSender {
    std::string name;
    std::vector<size_t> indices;  // its previews still to be read, in order
    bool slow = false;
  };
  // Reads the sender's previews into the page, as long as the page lasts; what is left when one
  // failed, to be read after the page's other senders.
  std::optional<LinkSender> senderLinks(LinkPage& page, const LinkSender& sender);

  std::shared_ptr<DecoderPool> pool_;
  const double shareOfTime_;
  const double linkShareOfTime_;
  FailedFiles failed_;
  FailedLinks failedLinks_;
};

}  // namespace messagesd

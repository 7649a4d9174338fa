#include "core/striped_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <utility>

#include "core/clock.h"
#include "core/dispatch_queue.h"
#include "core/encode_stats.h"
#include "core/frame_copies.h"
#include "core/frame_group.h"
#include "core/record_writer.h"
#include "core/stripe_encoder.h"
#include "core/worker_pool.h"
#include "platform/compression_session.h"
#include "platform/cpu_count.h"

namespace lumend {

namespace {

// Stripe ids share the record head's byte with the group (254) and info (255) records.
constexpr int kMaxStripes = 254;
constexpr double kKeyframeReencodeMs = 20;

size_t frameBytes(const SourceFrame& frame) {
  return static_cast<size_t>(frame.height) * static_cast<size_t>(frame.rowBytes);
}

// One thread per stripe (the caller is one of them), and a few for copying frames.
int workerThreads(int stripes) {
  const int cores = usableCpuCount();
  return std::clamp(std::min(std::max(stripes, 4), cores) - 1, 0, 15);
}

}  // namespace

StripedEncoder::StripedEncoder(const EncoderConfig& config, int stripes, RecordWriter& writer,
                               EncodeStats* stats, Environment environment)
    : config_(config),
      stripes_(std::min(stripes, kMaxStripes)),
      writer_(writer),
      stats_(stats),
      sessions_(environment.sessions ? *environment.sessions : softwareSessionFactory()),
      clock_(environment.clock ? *environment.clock : SystemClock::instance()),
      group_(std::make_shared<FrameGroup>(stats, clock_)),
      quality_{1000, config.bitRate, config.fps, 0, 0},
      copies_(FrameCopies::make()),
      lastEncodeAt_(-std::numeric_limits<double>::infinity()),
      workers_(std::make_unique<WorkerPool>(workerThreads(std::max(stripes_, 1)))),
      ownQueue_(environment.queue ? nullptr : std::make_unique<ThreadPoolQueue>(2)),
      queue_(environment.queue ? environment.queue : ownQueue_.get()) {}

StripedEncoder::~StripedEncoder() {
  // Queued work runs against this object: stop it before anything else goes.
  ownQueue_.reset();
}

std::optional<EncoderError> StripedEncoder::rebuild(const SourceFrame& frame) {
  const std::vector<Stripe> layout = stripeLayout(frame.height, stripes_);
  RecordWriter& writer = writer_;
  auto output = [&writer](StripeEncoder& encoder, uint8_t flags, uint64_t ptsUs,
                          std::span<const uint8_t> payload,
                          const std::optional<StripeState>& state) {
    const uint8_t id = static_cast<uint8_t>(encoder.stripe().id);
    if (state) {
      const Bytes statePayload = state->payload();
      const RecordEntry entries[] = {{id, RecordFlags::state, ptsUs, statePayload},
                                     {id, flags, ptsUs, payload}};
      writer.write(entries);
    } else {
      writer.write(id, flags, ptsUs, payload);
    }
  };

  std::vector<std::shared_ptr<StripeEncoder>> made;
  for (const Stripe& stripe : layout) {
    EncoderError error;
    auto encoder = StripeEncoder::make(stripe, frame.width, frame.height, config_, stats_, output,
                                       sessions_, clock_, &error);
    if (!encoder) return error;
    encoder->setFrameGroup(group_);
    encoder->setReportState(reportState_);
    if (quality_.bitRate != config_.bitRate) encoder->setBitRate(quality_.bitRate);
    made.push_back(std::move(encoder));
  }
  // Every picture of the old layout is out before the new info record.
  for (const auto& old : encoders_) old->flush();
  encoders_ = std::move(made);
  behind_.clear();
  info_ = StreamInfo{config_.codec, frame.width, frame.height, layout};
  writer_.info(*info_);
  return std::nullopt;
}

std::optional<EncoderError> StripedEncoder::encode(const SourceFrame& frame) {
  std::unique_lock<std::mutex> guard(lock_);
  while (!info_ || info_->width != frame.width || info_->height != frame.height) {
    // A new layout waits for the submission in progress, so no picture of the old layout
    // is submitted after the new info record.
    guard.unlock();
    std::lock_guard<std::mutex> serial(serial_);
    guard.lock();
    if (info_ && info_->width == frame.width && info_->height == frame.height) break;
    if (auto error = rebuild(frame)) return error;
  }

  encodeSeq_ += 1;
  lastSource_ = frame;
  lastSource_->copy.reset();
  if (frame.persistent) {
    lastCopy_.reset();
  } else if (frame.copy) {
    // Memory its source hands over and never rewrites: kept as it is.
    lastCopy_ = frame.copy;
    lastCopySize_ = frameBytes(frame);
  } else if (!lastCopy_ || frame.base < lastCopy_.get() ||
             frame.base >= lastCopy_.get() + lastCopySize_) {
    lastCopy_ = copyPixels(frame);
    lastCopySize_ = frameBytes(frame);
  }

  const double minInterval =
      quality_.fps < config_.fps ? 1000.0 / std::max(quality_.fps, 1) : 0.0;
  const double now = clock_.monotonicMs();
  if (minInterval > 0 && now - lastEncodeAt_ < minInterval - 1) {
    if (!trailing_) {
      trailing_ = true;
      const double delay = std::max(std::ceil(minInterval + lastEncodeAt_ - now), 1.0);
      queue_->after(delay, [this] { trailingFire(); });
    }
    return std::nullopt;
  }
  trailing_ = false;
  // The stripes read the frame where it is, and hold on to the copy for the rows of their
  // picture instead of copying those rows again.
  SourceFrame submitted = frame;
  submitted.copy = lastCopy_;
  guard.unlock();
  run(submitted, std::nullopt, std::nullopt, false);
  return std::nullopt;
}

std::shared_ptr<const uint8_t> StripedEncoder::copyPixels(const SourceFrame& frame) {
  const size_t size = frameBytes(frame);
  // A buffer nobody holds any more: usually the copy before the newest, which the stripes
  // let go of when they took the newest.
  std::shared_ptr<FrameCopies::Copy> copy = copies_->take(size);
  const bool filled = copy->filled;
  // A phone-sized frame is about 10 MB: copied in slices on the stripe workers, it costs a
  // fraction of one thread's copy; slices that did not change are only read.
  constexpr size_t kSlice = 1 << 19;
  const int slices = static_cast<int>((size + kSlice - 1) / kSlice);
  workers_->run(slices, [&](int i) {
    const size_t at = static_cast<size_t>(i) * kSlice;
    const size_t n = std::min(kSlice, size - at);
    if (filled && std::memcmp(copy->bytes.get() + at, frame.base + at, n) == 0) return;
    std::memcpy(copy->bytes.get() + at, frame.base + at, n);
  });
  copy->filled = true;
  return std::shared_ptr<const uint8_t>(copy, copy->bytes.get());
}

bool StripedEncoder::latestFrame(SourceFrame* frame) {
  if (!lastSource_) return false;
  *frame = *lastSource_;
  if (lastCopy_) {
    frame->base = lastCopy_.get();
    frame->copy = lastCopy_;
  }
  return true;
}

void StripedEncoder::trailingFire() {
  SourceFrame frame;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!std::exchange(trailing_, false)) return;
    if (!latestFrame(&frame)) return;
  }
  run(frame, std::nullopt, std::nullopt, false);
}

void StripedEncoder::run(const SourceFrame& frame, const std::optional<std::set<int>>& only,
                         const std::optional<FrameParams>& params, bool reencode) {
  std::lock_guard<std::mutex> serial(serial_);
  std::vector<std::shared_ptr<StripeEncoder>> chosen;
  size_t total;
  Quality quality;
  double now;
  {
    std::lock_guard<std::mutex> guard(lock_);
    now = clock_.monotonicMs();
    lastEncodeAt_ = now;
    // A re-encode of a frame from before a size change would read past its rows.
    if (!info_ || frame.width != info_->width || frame.height != info_->height) return;
    for (const auto& encoder : encoders_) {
      if (!only || only->count(encoder->stripe().id)) chosen.push_back(encoder);
    }
    total = encoders_.size();
    quality = quality_;
  }
  if (chosen.empty()) return;

  const FrameParams use =
      params.value_or(FrameParams{quality.scale, quality.maxQP, quality.minQP, false, false});
  group_->begin(frame.ptsUs, static_cast<int>(chosen.size()), now);

  using Submission = StripeEncoder::Submission;
  std::vector<Submission> outcome(chosen.size(), Submission::failed);
  workers_->run(static_cast<int>(chosen.size()), [&](int i) {
    outcome[i] = chosen[i]->submit(frame, use);
    if (outcome[i] != Submission::submitted) group_->stripeDone(frame.ptsUs, false);
  });
  {
    // The layout cannot change meanwhile: a new one waits for `serial`.
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = 0; i < chosen.size(); ++i) {
      // A failed submission is left to the next frame, which it forces to a key frame;
      // retrying it on a timer would repeat its error line every interval.
      const int id = chosen[i]->stripe().id;
      if (outcome[i] == Submission::busy) {
        behind_.insert(id);
      } else {
        behind_.erase(id);
      }
    }
    if (!behind_.empty()) scheduleCatchUpLocked();
  }

  if (total >= 2) {
    uint32_t mask = 0;
    for (size_t i = 0; i < chosen.size(); ++i) {
      const int id = chosen[i]->stripe().id;
      if (outcome[i] == Submission::submitted && id < 16) mask |= 1u << id;
    }
    if ((mask & 0xFFFF) != 0) {
      const uint8_t flags = reencode ? (RecordFlags::group | RecordFlags::reencode)
                                     : RecordFlags::group;
      writer_.write(kGroupStripe, flags, frame.ptsUs, groupPayload(static_cast<uint16_t>(mask)));
    }
  }
}

void StripedEncoder::scheduleCatchUpLocked() {
  if (std::exchange(catchUpScheduled_, true)) return;
  // A session makes room as it finishes a picture, well within a frame interval when it
  // keeps up at all; checking once an interval costs little while it does not.
  const double interval = 1000.0 / std::max(std::min(quality_.fps, config_.fps), 1);
  queue_->after(std::max(interval, 1.0), [this] { catchUp(); });
}

void StripedEncoder::catchUp() {
  SourceFrame frame;
  std::set<int> only;
  {
    std::lock_guard<std::mutex> guard(lock_);
    catchUpScheduled_ = false;
    if (behind_.empty() || !latestFrame(&frame)) return;
    only = behind_;
  }
  // The other stripes have shown this frame under its own time already.
  frame.ptsUs = clock_.wallUs();
  run(frame, only, std::nullopt, true);
}

void StripedEncoder::requestKeyframe(std::optional<int> stripe) {
  std::vector<std::shared_ptr<StripeEncoder>> snapshot;
  uint64_t seq;
  {
    std::lock_guard<std::mutex> guard(lock_);
    snapshot = encoders_;
    seq = encodeSeq_;
  }
  for (const auto& encoder : snapshot) {
    if (!stripe || encoder->stripe().id == *stripe) encoder->requestKeyframe();
  }
  queue_->after(kKeyframeReencodeMs, [this, seq] { reencodeLatest(seq); });
}

void StripedEncoder::reencodeLatest(uint64_t seq) {
  SourceFrame frame;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A frame that arrived since the request already carried the key frames.
    if (encodeSeq_ != seq || !latestFrame(&frame)) return;
  }
  frame.ptsUs = clock_.wallUs();
  run(frame, std::nullopt, std::nullopt, true);
}

void StripedEncoder::setBitRate(int64_t bitRate) {
  std::vector<std::shared_ptr<StripeEncoder>> snapshot;
  {
    std::lock_guard<std::mutex> guard(lock_);
    quality_.bitRate = bitRate;
    snapshot = encoders_;
  }
  for (const auto& encoder : snapshot) encoder->setBitRate(bitRate);
}

void StripedEncoder::setQuality(const Quality& quality) {
  std::vector<std::shared_ptr<StripeEncoder>> snapshot;
  {
    std::lock_guard<std::mutex> guard(lock_);
    quality_ = quality;
    reportState_ = true;
    snapshot = encoders_;
  }
  for (const auto& encoder : snapshot) {
    encoder->setReportState(true);
    encoder->setBitRate(quality.bitRate);
  }
  if (quality.scale != 1000) {
    // The sessions of the new scale exist before the first frame needs them.
    queue_->post([snapshot, scale = quality.scale] {
      for (const auto& encoder : snapshot) encoder->rendition(scale);
    });
  }
}

void StripedEncoder::refine(int stripe, int scale, int maxQP) {
  SourceFrame frame;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!latestFrame(&frame)) return;
  }
  frame.ptsUs = clock_.wallUs();
  run(frame, std::set<int>{stripe}, FrameParams{scale, maxQP, 0, true, true}, true);
}

void StripedEncoder::flush() {
  std::vector<std::shared_ptr<StripeEncoder>> snapshot;
  {
    std::lock_guard<std::mutex> guard(lock_);
    snapshot = encoders_;
  }
  for (const auto& encoder : snapshot) encoder->flush();
}

bool StripedEncoder::flush(std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  queue_->post([this, done] {
    flush();
    done->set_value();
  });
  return finished.wait_for(timeout) == std::future_status::ready;
}

Quality StripedEncoder::currentQuality() const {
  std::lock_guard<std::mutex> guard(lock_);
  return quality_;
}

std::vector<std::shared_ptr<StripeEncoder>> StripedEncoder::encoders() const {
  std::lock_guard<std::mutex> guard(lock_);
  return encoders_;
}

std::optional<StreamInfo> StripedEncoder::info() const {
  std::lock_guard<std::mutex> guard(lock_);
  return info_;
}

}  // namespace lumend

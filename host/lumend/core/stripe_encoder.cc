#include "core/stripe_encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/encode_stats.h"
#include "core/frame_group.h"
#include "platform/cpu_count.h"
#include "platform/pixels.h"

namespace lumend {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void logLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The first refused QP cap is worth one line in the life of the process.
std::atomic<bool> maxQPWarned{false};

}  // namespace

int sessionThreads(int rows, int totalHeight) {
  // Stripes encode side by side; each gets a share of the cores by its rows.
  const int cores = usableCpuCount();
  return std::clamp(static_cast<int>(std::lround(static_cast<double>(cores) * rows /
                                                 std::max(totalHeight, 1))),
                    1, cores);
}

AnnexB annexB(const EncodedSample& sample) {
  AnnexB out;
  out.sync = !sample.notSync;
  if (out.sync) {
    for (const auto& set : sample.parameterSets) {
      if (set.empty()) continue;
      out.payload.insert(out.payload.end(), kStartCode, kStartCode + 4);
      out.payload.insert(out.payload.end(), set.begin(), set.end());
    }
  }
  const std::vector<uint8_t>& data = sample.data;
  size_t pos = 0;
  while (data.size() - pos >= 4) {
    const uint32_t length = (uint32_t{data[pos]} << 24) | (uint32_t{data[pos + 1]} << 16) |
                            (uint32_t{data[pos + 2]} << 8) | uint32_t{data[pos + 3]};
    if (length == 0 || length > data.size() - pos - 4) break;
    out.payload.insert(out.payload.end(), kStartCode, kStartCode + 4);
    out.payload.insert(out.payload.end(), data.begin() + static_cast<ptrdiff_t>(pos + 4),
                       data.begin() + static_cast<ptrdiff_t>(pos + 4 + length));
    pos += 4 + length;
  }
  return out;
}

StripeEncoder::StripeEncoder(const Stripe& stripe, int width, int totalHeight,
                             const EncoderConfig& config, EncodeStats* stats,
                             StripeOutput onOutput, SessionFactory& sessions, Clock& clock)
    : stripe_(stripe),
      width_(width),
      totalHeight_(totalHeight),
      config_(config),
      stats_(stats),
      onOutput_(std::move(onOutput)),
      sessions_(sessions),
      clock_(clock),
      bitRate_(config.bitRate) {}

std::shared_ptr<StripeEncoder> StripeEncoder::make(const Stripe& stripe, int width,
                                                   int totalHeight, const EncoderConfig& config,
                                                   EncodeStats* stats, StripeOutput onOutput,
                                                   SessionFactory& sessions, Clock& clock,
                                                   EncoderError* error) {
  std::shared_ptr<StripeEncoder> encoder(new StripeEncoder(
      stripe, width, totalHeight, config, stats, std::move(onOutput), sessions, clock));
  if (!encoder->rendition(1000, error)) return nullptr;
  return encoder;
}

StripeEncoder::~StripeEncoder() {
  // Output threads call back into this object: stop them before any field goes.
  for (const auto& r : renditions()) r->session->invalidate();
}

std::vector<std::shared_ptr<Rendition>> StripeEncoder::renditions() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::shared_ptr<Rendition>> all;
  for (const auto& [scale, r] : renditions_) all.push_back(r);
  return all;
}

void StripeEncoder::setFrameGroup(std::shared_ptr<FrameGroup> group) {
  std::lock_guard<std::mutex> guard(lock_);
  frameGroup_ = std::move(group);
}

std::shared_ptr<Rendition> StripeEncoder::rendition(int scale, EncoderError* error) {
  int64_t bitRate;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto it = renditions_.find(scale); it != renditions_.end()) return it->second;
    bitRate = bitRate_;
  }
  const int rows = stripe_.height;
  const int w = scaledDim(width_, scale);
  const int h = scaledDim(rows, scale);
  const int64_t share = stripeBitRate(rows, totalHeight_, bitRate);

  auto output = [this](int32_t status, const EncodedSample* sample) { emitted(status, sample); };
  // 4:2:0 buffers, as a hardware encoder takes them: the stripe's copy is then the only
  // pass over its pixels before the encoder's own.
  SessionRequest request{config_.codec, w, h, config_.lowLatencyRateControl,
                         sessionThreads(rows, totalHeight_), PixelFormat::i420};
  SessionResult made = sessions_.create(request, output);
  if (config_.lowLatencyRateControl && (made.status != SessionStatus::ok || !made.session)) {
    logLine("lumend: low-latency rate control unavailable for " +
            std::string(codecText(config_.codec)) + " (" + std::to_string(made.status) +
            "); using the default");
    request.lowLatencyRateControl = false;
    made = sessions_.create(request, output);
  }
  auto failed = [&](int32_t status) {
    if (error) {
      *error = EncoderError{status, "VTCompressionSessionCreate failed (" +
                                        std::to_string(status) + ")"};
    }
    return nullptr;
  };
  if (made.status != SessionStatus::ok || !made.session) {
    return failed(made.status != SessionStatus::ok ? made.status : SessionStatus::invalidSession);
  }
  CompressionSession& session = *made.session;

  const std::pair<std::string_view, PropertyValue> properties[] = {
      {SessionProperty::realTime, true},
      {SessionProperty::allowFrameReordering, false},
      {SessionProperty::maxFrameDelayCount, int64_t{0}},
      {SessionProperty::prioritizeSpeed, true},
      {SessionProperty::profileLevel,
       config_.codec == Codec::hevc ? kProfileHevcMainAuto : kProfileH264HighAuto},
      {SessionProperty::averageBitRate, share},
      {SessionProperty::expectedFrameRate, int64_t{config_.fps}},
      {SessionProperty::maxKeyFrameInterval, int64_t{config_.fps} * 600},
      {SessionProperty::maxKeyFrameIntervalDuration, int64_t{600}},
  };
  for (const auto& [key, value] : properties) {
    const int32_t status = session.setProperty(key, value);
    if (status != SessionStatus::ok && status != SessionStatus::propertyNotSupported) {
      logLine("lumend: " + std::string(key) + " not set (" + std::to_string(status) + ")");
    }
  }
  // The libraries check the picture size only when the encoder opens, so a size they refuse
  // is a session that cannot be made.
  if (const int32_t status = session.prepare(); status != SessionStatus::ok) {
    return failed(status);
  }

  auto fresh = std::make_shared<Rendition>();
  fresh->session = std::move(made.session);
  fresh->pool = fresh->session->pixelBufferPool();
  fresh->width = w;
  fresh->height = h;
  fresh->bitRate = bitRate;

  std::shared_ptr<Rendition> cached;
  {
    std::lock_guard<std::mutex> guard(lock_);
    cached = renditions_.emplace(scale, fresh).first->second;
  }
  if (cached != fresh) fresh->session->invalidate();  // another thread made this scale first
  return cached;
}

void StripeEncoder::apply(Rendition& r, int64_t bitRate, std::optional<int> maxQP,
                          std::optional<int> minQP) {
  std::lock_guard<std::mutex> guard(r.lock);
  applyLocked(r, bitRate, maxQP, minQP);
}

void StripeEncoder::applyCurrent(Rendition& r, std::optional<int> maxQP,
                                 std::optional<int> minQP) {
  // The rate is read under the rendition's lock, so of a submission and a concurrent
  // setBitRate the later to apply uses the newer rate.
  std::lock_guard<std::mutex> guard(r.lock);
  int64_t bitRate;
  {
    std::lock_guard<std::mutex> own(lock_);
    bitRate = bitRate_;
  }
  applyLocked(r, bitRate, maxQP, minQP);
}

void StripeEncoder::applyLocked(Rendition& r, int64_t bitRate, std::optional<int> maxQP,
                                std::optional<int> minQP) {
  if (bitRate != r.bitRate) {
    r.session->setProperty(SessionProperty::averageBitRate,
                           stripeBitRate(stripe_.height, totalHeight_, bitRate));
    r.bitRate = bitRate;
  }
  if (maxQP && *maxQP != r.maxQP) {
    const int32_t status = r.session->setProperty(SessionProperty::maxAllowedFrameQP,
                                                  int64_t{*maxQP == 0 ? 51 : *maxQP});
    if (status != SessionStatus::ok && !maxQPWarned.exchange(true)) {
      logLine("lumend: MaxAllowedFrameQP not supported (" + std::to_string(status) +
              "); refines use the bit rate only");
    }
    r.maxQP = *maxQP;
  }
  if (minQP && *minQP != r.minQP) {
    r.session->setProperty(SessionProperty::minAllowedFrameQP, int64_t{std::max(*minQP, 1)});
    r.minQP = *minQP;
  }
}

StripeEncoder::Submission StripeEncoder::submit(const SourceFrame& frame,
                                                const FrameParams& params) {
  if (frame.height < stripe_.y + stripe_.height || frame.width <= 0) return Submission::failed;
  const std::shared_ptr<Rendition> r = rendition(params.scale);
  if (!r || !r->pool) return Submission::failed;

  const int rows = stripe_.height;
  const int pixels = std::min(frame.width, width_);
  const size_t rowLen = static_cast<size_t>(pixels) * 4;
  if (config_.skipUnchanged && !params.force) {
    // The test runs on the source rows (rows that differ can give the same 4:2:0 planes),
    // and an unchanged stripe costs no conversion and needs no buffer. A key request seen
    // here stays set for the picture that takes it.
    bool forced;
    {
      std::lock_guard<std::mutex> guard(lock_);
      forced = forceKey_ || params.scale != activeScale_;
    }
    bool same = !forced && haveLast_ && lastRowLen_ == rowLen;
    for (int y = 0; same && y < rows; ++y) {
      same = std::memcmp(frame.row(stripe_.y + y), lastRows_ + lastStep_ * y, rowLen) == 0;
    }
    if (same) {
      // The same rows in a newer copy: holding that one lets the older copy go.
      if (frame.copy && frame.copy != lastCopy_) keepRows(frame, rowLen);
      if (stats_) stats_->recordSkipped();
      return Submission::unchanged;
    }
  }

  const double t0 = clock_.monotonicMs();
  std::shared_ptr<PixelBuffer> buffer = r->pool->take();
  if (!buffer) return Submission::busy;

  bool forceNow;
  {
    // The request is taken and cleared in one step, so one arriving meanwhile is kept for
    // the next picture; a submission that fails below sets it again.
    std::lock_guard<std::mutex> guard(lock_);
    forceNow = std::exchange(forceKey_, false) || params.scale != activeScale_;
  }

  // The rows go straight into the session's buffer, in its format: for 4:2:0 buffers RGBA
  // to 4:2:0 is one pass over the pixels. Only a reduced scale goes through `scratch_`, in
  // the same format, and a scaling pass.
  const bool direct = r->width == width_ && r->height == rows;
  if (!direct && (!scratch_ || scratch_->format() != buffer->format() ||
                  scratch_->width() != width_ || scratch_->height() != rows)) {
    scratch_ = std::make_unique<PixelBuffer>(width_, rows, buffer->format());
  }
  const PixelPlanes& dst = direct ? buffer->planes() : scratch_->planes();
  uint8_t* copyTo = config_.skipUnchanged ? keepRows(frame, rowLen) : nullptr;
  // Rows copied for the unchanged test and the conversion take the stripe a block at a
  // time, so that the second pass over a block finds it in the cache. Blocks have an even
  // number of rows, so that each 4:2:0 block starts on a chroma row.
  constexpr int kBlockRows = 64;
  for (int y = 0; y < rows; y += kBlockRows) {
    const int n = std::min(kBlockRows, rows - y);
    for (int k = y; copyTo && k < y + n; ++k) {
      std::memcpy(copyTo + rowLen * k, frame.row(stripe_.y + k), rowLen);
    }
    convertRgba(frame.row(stripe_.y + y), frame.rowStep(), dst.fromRow(y), pixels, n);
  }
  if (frame.readFailed()) {
    // The frame's file was cut short under these reads: the rows are not the frame's. No
    // picture, no rows kept for the unchanged test, and a key request taken stays.
    haveLast_ = false;
    lastCopy_.reset();
    std::lock_guard<std::mutex> guard(lock_);
    forceKey_ = forceKey_ || forceNow;
    return Submission::failed;
  }

  if (!direct) scalePlanes(dst, buffer->planes());
  if (stats_) stats_->recordCopy(clock_.monotonicMs() - t0);

  {
    std::lock_guard<std::mutex> guard(lock_);
    activeScale_ = params.scale;
    submitted_[frame.ptsUs] =
        Submitted{clock_.monotonicMs(), params.scale, params.refined, r->width, r->height};
  }
  applyCurrent(*r, params.maxQP, params.minQP);

  const int32_t status =
      r->session->encode(std::move(buffer), static_cast<int64_t>(frame.ptsUs), forceNow);
  if (status != SessionStatus::ok) {
    logLine("lumend: stripe " + std::to_string(stripe_.id) + " encode failed (" +
            std::to_string(status) + ")");
    std::lock_guard<std::mutex> guard(lock_);
    forceKey_ = true;
    return Submission::failed;
  }
  return Submission::submitted;
}

uint8_t* StripeEncoder::keepRows(const SourceFrame& frame, size_t rowLen) {
  haveLast_ = true;
  lastRowLen_ = rowLen;
  if (frame.copy) {
    lastCopy_ = frame.copy;
    lastRows_ = frame.copy.get() + (frame.row(stripe_.y) - frame.base);
    lastStep_ = frame.rowStep();
    Bytes().swap(last_);
    return nullptr;
  }
  lastCopy_.reset();
  last_.resize(rowLen * static_cast<size_t>(stripe_.height));
  lastRows_ = last_.data();
  lastStep_ = static_cast<ptrdiff_t>(rowLen);
  return last_.data();
}

void StripeEncoder::emitted(int32_t status, const EncodedSample* sample) {
  if (status != SessionStatus::ok || !sample) return;
  const uint64_t pts = static_cast<uint64_t>(std::max<int64_t>(sample->ptsUs, 0));
  AnnexB picture = annexB(*sample);

  std::optional<StripeState> report;
  std::optional<Submitted> entry;
  std::shared_ptr<FrameGroup> group;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto it = submitted_.find(pts); it != submitted_.end()) {
      entry = it->second;
      submitted_.erase(it);
      if (reportState_.load()) {
        const StripeState state{entry->scale, entry->refined, entry->width, entry->height};
        if (!lastState_ || *lastState_ != state) report = state;
        lastState_ = state;
      }
    }
    group = frameGroup_;
  }
  if (entry && stats_) stats_->stripeDone(clock_.monotonicMs() - entry->t, picture.payload.size());
  if (group) group->stripeDone(pts, true);
  const uint8_t flags = picture.sync ? (RecordFlags::config | RecordFlags::keyframe) : 0;
  onOutput_(*this, flags, pts, picture.payload, report);
}

void StripeEncoder::requestKeyframe() {
  std::lock_guard<std::mutex> guard(lock_);
  forceKey_ = true;
}

void StripeEncoder::setBitRate(int64_t bitRate) {
  std::shared_ptr<Rendition> active;
  {
    std::lock_guard<std::mutex> guard(lock_);
    bitRate_ = bitRate;
    if (auto it = renditions_.find(activeScale_); it != renditions_.end()) active = it->second;
  }
  if (active) applyCurrent(*active, std::nullopt, std::nullopt);
}

void StripeEncoder::flush() {
  for (const auto& r : renditions()) r->session->completeFrames();
}

}  // namespace lumend

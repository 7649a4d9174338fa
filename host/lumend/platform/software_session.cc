// Compression sessions over libx264 and libx265. Each session encodes on an output thread of
// its own: `encode` only queues the pixel buffer, and samples reach the output callback from
// that thread, so the caller never runs the callback and never waits for the library.
// Buffers of 4:2:0 planes go to the library as they are (it copies them into its own frames
// during the call); BGRA buffers are converted first.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <utility>
#include <variant>
#include <thread>

#include "platform/encoder_backend.h"
#include "platform/pixels.h"

namespace lumend {

namespace {

constexpr int kMaxSide = 16384;

std::optional<int64_t> integerOf(const PropertyValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) return static_cast<int64_t>(*d);
  return std::nullopt;
}

std::optional<double> realOf(const PropertyValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  return std::nullopt;
}

class SoftwareSession final : public CompressionSession {
 public:
  SoftwareSession(const SessionRequest& request, SessionOutput output,
                  std::unique_ptr<EncoderBackend> backend)
      : output_(std::move(output)),
        backend_(std::move(backend)),
        pool_(PixelBufferPool::make(request.width, request.height, kPixelBuffersPerSession,
                                    request.pixelFormat)) {
    settings_.codec = request.codec;
    settings_.width = request.width;
    settings_.height = request.height;
    settings_.lowLatencyRateControl = request.lowLatencyRateControl;
    settings_.threads = request.threads;
    if (request.pixelFormat == PixelFormat::bgra) {
      const size_t lumaSize = static_cast<size_t>(request.width) * request.height;
      yuv_.resize(lumaSize + 2 * (lumaSize / 4));
    }
  }

  ~SoftwareSession() override { invalidate(); }

  int32_t setProperty(std::string_view key, const PropertyValue& value) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (invalid_) return SessionStatus::invalidSession;
    if (key == SessionProperty::realTime) {
      // Always real time: nothing is ever encoded ahead or behind.
      return std::holds_alternative<bool>(value) ? SessionStatus::ok
                                                 : SessionStatus::invalidParameter;
    }
    if (key == SessionProperty::allowFrameReordering) {
      const auto* b = std::get_if<bool>(&value);
      if (!b) return SessionStatus::invalidParameter;
      return *b ? SessionStatus::propertyNotSupported : SessionStatus::ok;
    }
    if (key == SessionProperty::maxFrameDelayCount) {
      const auto n = integerOf(value);
      if (!n) return SessionStatus::invalidParameter;
      return *n == 0 ? SessionStatus::ok : SessionStatus::propertyNotSupported;
    }
    if (key == SessionProperty::prioritizeSpeed) {
      const auto* b = std::get_if<bool>(&value);
      if (!b) return SessionStatus::invalidParameter;
      if (opened_) return SessionStatus::propertyNotSupported;
      settings_.prioritizeSpeed = *b;
      return SessionStatus::ok;
    }
    if (key == SessionProperty::profileLevel) {
      const auto* s = std::get_if<std::string_view>(&value);
      if (!s) return SessionStatus::invalidParameter;
      const std::string_view wanted =
          settings_.codec == Codec::h264 ? kProfileH264HighAuto : kProfileHevcMainAuto;
      return *s == wanted ? SessionStatus::ok : SessionStatus::propertyNotSupported;
    }
    if (key == SessionProperty::averageBitRate) {
      const auto n = integerOf(value);
      if (!n || *n <= 0) return SessionStatus::invalidParameter;
      if (settings_.averageBitRate != *n) {
        settings_.averageBitRate = *n;
        rateChanged_ = opened_;
      }
      return SessionStatus::ok;
    }
    if (key == SessionProperty::expectedFrameRate) {
      const auto r = realOf(value);
      if (!r || *r <= 0) return SessionStatus::invalidParameter;
      if (opened_) return SessionStatus::propertyNotSupported;
      settings_.fps = *r;
      return SessionStatus::ok;
    }
    if (key == SessionProperty::maxKeyFrameInterval) {
      const auto n = integerOf(value);
      if (!n || *n < 0) return SessionStatus::invalidParameter;
      if (opened_) return SessionStatus::propertyNotSupported;
      settings_.maxKeyFrameInterval = *n;
      return SessionStatus::ok;
    }
    if (key == SessionProperty::maxKeyFrameIntervalDuration) {
      const auto r = realOf(value);
      if (!r || *r < 0) return SessionStatus::invalidParameter;
      if (opened_) return SessionStatus::propertyNotSupported;
      settings_.maxKeyFrameIntervalDuration = *r;
      return SessionStatus::ok;
    }
    if (key == SessionProperty::maxAllowedFrameQP || key == SessionProperty::minAllowedFrameQP) {
      const auto n = integerOf(value);
      if (!n || *n < 0 || *n > 51) return SessionStatus::invalidParameter;
      (key == SessionProperty::maxAllowedFrameQP ? maxQP_ : minQP_) = static_cast<int>(*n);
      return SessionStatus::ok;
    }
    return SessionStatus::propertyNotSupported;
  }

  int32_t prepare() override {
    std::lock_guard<std::mutex> guard(lock_);
    return prepareLocked();
  }

  std::shared_ptr<PixelBufferPool> pixelBufferPool() override { return pool_; }

  int32_t encode(std::shared_ptr<PixelBuffer> buffer, int64_t ptsUs, bool forceKeyFrame) override {
    if (!buffer || buffer->width() != settings_.width || buffer->height() != settings_.height ||
        buffer->format() != pool_->format()) {
      return SessionStatus::invalidParameter;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (const int32_t status = prepareLocked(); status != SessionStatus::ok) return status;
    jobs_.push_back(Job{std::move(buffer), ptsUs, forceKeyFrame, false});
    wake_.notify_one();
    return SessionStatus::ok;
  }

  int32_t completeFrames() override {
    std::unique_lock<std::mutex> guard(lock_);
    if (!opened_ || invalid_) return invalid_ ? SessionStatus::invalidSession : SessionStatus::ok;
    if (std::this_thread::get_id() == thread_.get_id()) return SessionStatus::invalidSession;
    const uint64_t ticket = ++drainsAsked_;
    jobs_.push_back(Job{nullptr, 0, false, true});
    wake_.notify_one();
    idle_.wait(guard, [&] { return drainsDone_ >= ticket || invalid_; });
    return invalid_ ? SessionStatus::invalidSession : SessionStatus::ok;
  }

  void invalidate() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      invalid_ = true;
      jobs_.clear();
      wake_.notify_all();
      idle_.notify_all();
    }
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
  }

 private:
  struct Job {
    std::shared_ptr<PixelBuffer> buffer;
    int64_t ptsUs = 0;
    bool forceKey = false;
    bool drain = false;
  };

  int32_t prepareLocked() {
    if (invalid_) return SessionStatus::invalidSession;
    if (opened_) return SessionStatus::ok;
    if (const int32_t status = backend_->open(settings_); status != SessionStatus::ok) {
      return status;
    }
    opened_ = true;
    thread_ = std::thread([this] { loop(); });
    return SessionStatus::ok;
  }

  void loop() {
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
      wake_.wait(guard, [&] { return invalid_ || !jobs_.empty(); });
      if (invalid_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      const bool rateChanged = std::exchange(rateChanged_, false);
      const EncoderSettings settings = settings_;
      const int maxQP = maxQP_, minQP = minQP_;
      guard.unlock();

      if (job.drain) {
        drain();
      } else {
        if (rateChanged && backend_->reconfigure(settings) == SessionStatus::ok &&
            backend_->reopensOnReconfigure()) {
          job.forceKey = true;
          freeQp_ = -1;
        }
        encodeOne(job, maxQP, minQP);
      }
      job.buffer.reset();  // back to the pool before anyone waits on it

      guard.lock();
      if (job.drain) {
        ++drainsDone_;
        idle_.notify_all();
      }
    }
  }

  void encodeOne(const Job& job, int maxQP, int minQP) {
    const int w = settings_.width, h = settings_.height;
    I420Picture picture;
    if (job.buffer->format() == PixelFormat::i420) {
      const PixelPlanes& planes = job.buffer->planes();
      picture = I420Picture{planes.data[0], planes.data[1], planes.data[2],
                            static_cast<int>(planes.stride[0]), static_cast<int>(planes.stride[1])};
    } else {
      uint8_t* y = yuv_.data();
      uint8_t* u = y + static_cast<size_t>(w) * h;
      uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
      bgraToI420(job.buffer->data(), static_cast<ptrdiff_t>(job.buffer->rowBytes()), y, w, u,
                 w / 2, v, w / 2, w, h);
      picture = I420Picture{y, u, v, w, w / 2};
    }

    // The rate control keeps its own choice within the limits: when its last free choice
    // lies outside them, the picture is encoded at the nearest limit.
    int forceQp = 0;
    if (freeQp_ >= 0) {
      if (maxQP > 0 && maxQP < 51 && freeQp_ > maxQP) forceQp = maxQP;
      else if (minQP > 1 && freeQp_ < minQP) forceQp = minQP;
    }
    BackendOutput out;
    const int32_t status = backend_->encode(&picture, job.ptsUs, job.forceKey, forceQp, &out);
    if (status == SessionStatus::ok && out.produced && forceQp == 0) freeQp_ = out.qp;
    deliver(status, out);
  }

  void drain() {
    while (backend_->delayedFrames() > 0) {
      BackendOutput out;
      const int32_t status = backend_->encode(nullptr, 0, false, 0, &out);
      if (status != SessionStatus::ok || !out.produced) break;
      deliver(status, out);
    }
  }

  void deliver(int32_t status, BackendOutput& out) {
    if (status != SessionStatus::ok) {
      output_(status, nullptr);
      return;
    }
    if (!out.produced) return;
    out.sample.parameterSets = backend_->parameterSets();
    output_(status, &out.sample);
  }

  const SessionOutput output_;
  const std::unique_ptr<EncoderBackend> backend_;  // the output thread's once it runs
  const std::shared_ptr<PixelBufferPool> pool_;
  std::vector<uint8_t> yuv_;  // BGRA buffers converted; output thread only
  int freeQp_ = -1;           // output thread only

  std::mutex lock_;
  std::condition_variable wake_, idle_;
  EncoderSettings settings_;
  bool rateChanged_ = false;
  int maxQP_ = 0, minQP_ = 0;
  bool opened_ = false;
  bool invalid_ = false;
  std::deque<Job> jobs_;
  uint64_t drainsAsked_ = 0, drainsDone_ = 0;
  std::thread thread_;
};

class SoftwareSessionFactory final : public SessionFactory {
 public:
  explicit SoftwareSessionFactory(BackendMaker backends) : backends_(std::move(backends)) {}

  SessionResult create(const SessionRequest& request, SessionOutput output) override {
    // 4:2:0 pictures need even sides; the hevc encoder needs one 16x16 block at least.
    const int minSide = request.codec == Codec::hevc ? 16 : 2;
    if (request.width < minSide || request.height < minSide || request.width > kMaxSide ||
        request.height > kMaxSide || request.width % 2 != 0 || request.height % 2 != 0 || !output) {
      return {SessionStatus::invalidParameter, nullptr};
    }
    auto backend = backends_(request.codec);
    if (!backend) return {SessionStatus::allocationFailed, nullptr};
    return {SessionStatus::ok,
            std::make_unique<SoftwareSession>(request, std::move(output), std::move(backend))};
  }

 private:
  const BackendMaker backends_;
};

}  // namespace

std::unique_ptr<EncoderBackend> makeBackend(Codec codec) {
  return codec == Codec::h264 ? makeX264Backend() : makeX265Backend();
}

std::unique_ptr<SessionFactory> makeSoftwareSessionFactory(BackendMaker backends) {
  return std::make_unique<SoftwareSessionFactory>(std::move(backends));
}

SessionFactory& softwareSessionFactory() {
  static SoftwareSessionFactory factory(makeBackend);
  return factory;
}

}  // namespace lumend

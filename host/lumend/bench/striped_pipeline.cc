#include "bench/striped_pipeline.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/record_writer.h"
#include "core/striped_encoder.h"
#include "platform/compression_session.h"
#include "tests/support/record_reader.h"

namespace lumend::bench {

namespace {

// Software sessions that count the pictures handed to them, by presentation time.
class CountingSessions final : public SessionFactory {
 public:
  int threads = 0;  // other than 0: the threads every session gets

  SessionResult create(const SessionRequest& asked, SessionOutput output) override {
    SessionRequest request = asked;
    if (threads > 0) request.threads = threads;
    SessionResult made = softwareSessionFactory().create(request, std::move(output));
    if (made.session) made.session = std::make_unique<Counted>(std::move(made.session), *this);
    return made;
  }
  int take(uint64_t pts) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = counts_.find(pts);
    if (it == counts_.end()) return 0;
    const int n = it->second;
    counts_.erase(it);
    return n;
  }

 private:
  struct Counted final : CompressionSession {
    Counted(std::unique_ptr<CompressionSession> s, CountingSessions& o)
        : inner(std::move(s)), owner(o) {}
    int32_t setProperty(std::string_view key, const PropertyValue& value) override {
      return inner->setProperty(key, value);
    }
    int32_t prepare() override { return inner->prepare(); }
    std::shared_ptr<PixelBufferPool> pixelBufferPool() override {
      return inner->pixelBufferPool();
    }
    int32_t encode(std::shared_ptr<PixelBuffer> b, int64_t pts, bool key) override {
      const int32_t status = inner->encode(std::move(b), pts, key);
      if (status == SessionStatus::ok) {
        std::lock_guard<std::mutex> guard(owner.lock_);
        ++owner.counts_[static_cast<uint64_t>(pts)];
      }
      return status;
    }
    int32_t completeFrames() override { return inner->completeFrames(); }
    void invalidate() override { inner->invalidate(); }
    std::unique_ptr<CompressionSession> inner;
    CountingSessions& owner;
  };
  std::mutex lock_;
  std::map<uint64_t, int> counts_;
};

std::vector<Stripe> layoutOf(const ScrollingPage& page, int stripes) {
  return stripeLayout(page.height(), stripes);
}

}  // namespace

struct StripedPipeline::Impl {
  const ScrollingPage& page;
  bool lent = false;
  CountingSessions sessions;
  int readFd = -1, writeFd = -1;
  std::unique_ptr<RecordWriter> writer;
  std::unique_ptr<StripedEncoder> encoder;
  std::thread reader;
  std::atomic<double> readerCpu{0};

  explicit Impl(const ScrollingPage& p) : page(p) {}

  // Frame n of the page, handed over with its memory unless lent.
  SourceFrame frame(int n, uint64_t pts, bool persistent) const {
    SourceFrame source{page.rgba(n), page.width(), page.height(), page.width() * 4,
                       false,        pts,          persistent};
    // The page outlives the pipeline and nobody rewrites it: it stands for the message
    // buffers the in-band source hands over.
    if (!lent && !persistent) source.copy = std::shared_ptr<const uint8_t>(std::shared_ptr<void>(), source.base);
    return source;
  }

  void read(FrameTracker& tracker) {
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> chunk(1 << 16);
    ssize_t n;
    while ((n = ::read(readFd, chunk.data(), chunk.size())) > 0) {
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
      const testing::ParsedStream parsed = testing::parseRecords(buffer);
      for (const testing::Record& r : parsed.records) {
        if (testing::isPicture(r)) {
          tracker.out(r.stripe, r.ptsUs, r.payload.data(), r.payload.size());
        }
      }
      buffer.erase(buffer.begin(), buffer.end() - static_cast<ptrdiff_t>(parsed.trailing));
      readerCpu.store(threadCpuMs());
    }
  }
};

StripedPipeline::StripedPipeline(Codec codec, int stripes, const ScrollingPage& page,
                                 int64_t bitRate, int sessionThreads, bool lent)
    : Pipeline(codec, layoutOf(page, stripes)), impl_(std::make_unique<Impl>(page)) {
  impl_->sessions.threads = sessionThreads;
  impl_->lent = lent;
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  impl_->readFd = fds[0];
  impl_->writeFd = fds[1];
  impl_->writer = std::make_unique<RecordWriter>(impl_->writeFd, true);
  EncoderConfig config;
  config.codec = codec;
  config.bitRate = bitRate;
  impl_->encoder = std::make_unique<StripedEncoder>(
      config, stripes, *impl_->writer, nullptr,
      EncoderEnvironment{&impl_->sessions, nullptr, nullptr});
  impl_->reader = std::thread([this] { impl_->read(tracker()); });
}

StripedPipeline::~StripedPipeline() {
  impl_->encoder.reset();
  close(impl_->writeFd);
  impl_->reader.join();
  close(impl_->readFd);
}

void StripedPipeline::submit(int n, uint64_t frame) {
  tracker().begin(frame);
  if (impl_->encoder->encode(impl_->frame(n, frame, false))) std::abort();
  tracker().expect(frame, impl_->sessions.take(frame));
}

void StripedPipeline::finish() {
  impl_->encoder->flush();
  tracker().waitInFlight(0);
}

double StripedPipeline::benchCpuMs() { return impl_->readerCpu.load(); }

double StripedPipeline::unchangedMs(int n, uint64_t frame, bool persistent) {
  const SourceFrame source = impl_->frame(n, frame, persistent);
  const auto t = std::chrono::steady_clock::now();
  if (impl_->encoder->encode(source)) std::abort();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  impl_->sessions.take(frame);
  return ms;
}

}  // namespace lumend::bench

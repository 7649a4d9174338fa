// Stand-ins for what the encoders run on: a clock and a dispatch queue that move only when a
// test says so, a record writer whose output a test can read back, and compression sessions
// that record what they were asked and hand out pictures when told.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/dispatch_queue.h"
#include "core/record_writer.h"
#include "platform/compression_session.h"
#include "tests/support/record_reader.h"

namespace lumend::testing {

class ManualClock final : public Clock {
 public:
  double monotonicMs() override;
  // Tied to the monotonic time, so presentation times move only with it.
  uint64_t wallUs() override;
  void advance(double ms);
  void set(double ms);

 private:
  std::mutex lock_;
  double now_ = 1000;
};

class ManualQueue final : public DispatchQueue {
 public:
  explicit ManualQueue(Clock& clock) : clock_(clock) {}
  void post(std::function<void()> task) override;
  void after(double delayMs, std::function<void()> task) override;
  // Runs every task that is due by the clock's time, earliest first, also those added while
  // running. Answers how many ran.
  int runDue();
  size_t pending();
  // The delays asked for, in order.
  std::vector<double> delays();

 private:
  struct Task {
    double due;
    uint64_t order;
    std::function<void()> run;
  };
  Clock& clock_;
  std::mutex lock_;
  std::vector<Task> tasks_;
  std::vector<double> delays_;
  uint64_t order_ = 0;
};

// A record writer over an anonymous in-memory file.
class RecordCapture {
 public:
  RecordCapture();
  ~RecordCapture();
  RecordWriter& writer() { return *writer_; }
  std::vector<Record> records();

 private:
  int fd_;
  std::unique_ptr<RecordWriter> writer_;
};

struct FakeEncodeCall {
  int64_t ptsUs;
  bool forceKey;
  int width, height;
  std::vector<uint8_t> pixels;  // the BGRA buffer as submitted
};

// The factory keeps every fake alive, so a test can look at a session after its encoder is
// gone; an invalidated fake hands out nothing.
class FakeSession final : public CompressionSession {
 public:
  FakeSession(const SessionRequest& request, SessionOutput output);
  int32_t setProperty(std::string_view key, const PropertyValue& value) override;
  int32_t prepare() override { return prepareStatus; }
  std::shared_ptr<PixelBufferPool> pixelBufferPool() override { return pool_; }
  int32_t encode(std::shared_ptr<PixelBuffer> buffer, int64_t ptsUs, bool forceKey) override;
  int32_t completeFrames() override;
  void invalidate() override;
  bool invalidated();

  // Hands every picture submitted so far to the output callback, on the calling thread.
  void emitPending();
  std::vector<FakeEncodeCall> calls();
  // Every value set for `key`, in order.
  std::vector<int64_t> integerProperty(std::string_view key);

  const SessionRequest request;
  // Keeps each submitted buffer until its picture is handed out, as an encoder does.
  bool holdBuffers = false;
  int32_t encodeStatus = SessionStatus::ok;
  int32_t prepareStatus = SessionStatus::ok;
  int32_t propertyStatus = SessionStatus::ok;

 private:
  SessionOutput output_;
  std::shared_ptr<PixelBufferPool> pool_;
  std::mutex lock_;
  std::vector<FakeEncodeCall> calls_;
  std::vector<std::shared_ptr<PixelBuffer>> held_;
  size_t emitted_ = 0;
  bool invalid_ = false;
  std::vector<std::pair<std::string, PropertyValue>> properties_;
};

class FakeSessionFactory final : public SessionFactory {
 public:
  SessionResult create(const SessionRequest& request, SessionOutput output) override;
  std::vector<FakeSession*> sessions();
  std::vector<SessionRequest> requests();
  // Sessions of this size are refused with `refuseStatus`.
  std::function<bool(const SessionRequest&)> refuse;
  int32_t refuseStatus = -12902;
  // Applied to every session made from now on.
  int32_t encodeStatus = SessionStatus::ok;
  bool holdBuffers = false;
  // Every session made so far hands out its pictures.
  void emitAll();

 private:
  std::mutex lock_;
  std::vector<SessionRequest> requests_;
  std::vector<std::shared_ptr<FakeSession>> sessions_;
};

}  // namespace lumend::testing

#include "tests/support/encoder_fakes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace lumend::testing {

double ManualClock::monotonicMs() {
  std::lock_guard<std::mutex> guard(lock_);
  return now_;
}

uint64_t ManualClock::wallUs() {
  std::lock_guard<std::mutex> guard(lock_);
  return 1'700'000'000'000'000ull + static_cast<uint64_t>(now_ * 1000);
}

void ManualClock::advance(double ms) {
  std::lock_guard<std::mutex> guard(lock_);
  now_ += ms;
}

void ManualClock::set(double ms) {
  std::lock_guard<std::mutex> guard(lock_);
  now_ = ms;
}

void ManualQueue::post(std::function<void()> task) { after(0, std::move(task)); }

void ManualQueue::after(double delayMs, std::function<void()> task) {
  const double due = clock_.monotonicMs() + delayMs;
  std::lock_guard<std::mutex> guard(lock_);
  delays_.push_back(delayMs);
  tasks_.push_back(Task{due, order_++, std::move(task)});
}

int ManualQueue::runDue() {
  int ran = 0;
  while (true) {
    Task task;
    {
      std::lock_guard<std::mutex> guard(lock_);
      const double now = clock_.monotonicMs();
      auto best = tasks_.end();
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->due <= now &&
            (best == tasks_.end() || std::tie(it->due, it->order) < std::tie(best->due, best->order))) {
          best = it;
        }
      }
      if (best == tasks_.end()) return ran;
      task = std::move(*best);
      tasks_.erase(best);
    }
    task.run();
    ++ran;
  }
}

size_t ManualQueue::pending() {
  std::lock_guard<std::mutex> guard(lock_);
  return tasks_.size();
}

std::vector<double> ManualQueue::delays() {
  std::lock_guard<std::mutex> guard(lock_);
  return delays_;
}

RecordCapture::RecordCapture() : fd_(memfd_create("records", MFD_CLOEXEC)) {
  writer_ = std::make_unique<RecordWriter>(fd_, true);
}

RecordCapture::~RecordCapture() { close(fd_); }

std::vector<Record> RecordCapture::records() {
  Bytes bytes;
  uint8_t buffer[65536];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fd_, buffer, sizeof buffer, at)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + n);
    at += n;
  }
  return parseRecords(bytes).records;
}

FakeSession::FakeSession(const SessionRequest& request, SessionOutput output)
    : request(request), output_(std::move(output)), pool_(PixelBufferPool::make(request.width, request.height)) {}

int32_t FakeSession::setProperty(std::string_view key, const PropertyValue& value) {
  std::lock_guard<std::mutex> guard(lock_);
  properties_.emplace_back(std::string(key), value);
  return propertyStatus;
}

int32_t FakeSession::encode(std::shared_ptr<PixelBuffer> buffer, int64_t ptsUs, bool forceKey) {
  std::lock_guard<std::mutex> guard(lock_);
  if (encodeStatus != SessionStatus::ok) return encodeStatus;
  const uint8_t* data = buffer->data();
  calls_.push_back(FakeEncodeCall{ptsUs, forceKey, buffer->width(), buffer->height(),
                                  {data, data + buffer->rowBytes() * buffer->height()}});
  if (holdBuffers) held_.push_back(std::move(buffer));
  return SessionStatus::ok;
}

int32_t FakeSession::completeFrames() {
  emitPending();
  return SessionStatus::ok;
}

void FakeSession::invalidate() {
  std::lock_guard<std::mutex> guard(lock_);
  invalid_ = true;
  held_.clear();
}

bool FakeSession::invalidated() {
  std::lock_guard<std::mutex> guard(lock_);
  return invalid_;
}

void FakeSession::emitPending() {
  std::vector<FakeEncodeCall> todo;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (invalid_) return;
    todo.assign(calls_.begin() + static_cast<ptrdiff_t>(emitted_), calls_.end());
    emitted_ = calls_.size();
    held_.clear();
  }
  for (const FakeEncodeCall& call : todo) {
    EncodedSample sample;
    sample.ptsUs = call.ptsUs;
    sample.notSync = !call.forceKey;
    const uint8_t slice = call.forceKey ? 0x65 : 0x41;
    sample.data = {0, 0, 0, 3, slice, 0x88, 0x84};
    sample.parameterSets = {{0x67, 0x64, 0x00}, {0x68, 0xee}};
    output_(SessionStatus::ok, &sample);
  }
}

std::vector<FakeEncodeCall> FakeSession::calls() {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

std::vector<int64_t> FakeSession::integerProperty(std::string_view key) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<int64_t> values;
  for (const auto& [k, v] : properties_) {
    if (k == key) {
      if (const auto* i = std::get_if<int64_t>(&v)) values.push_back(*i);
    }
  }
  return values;
}

SessionResult FakeSessionFactory::create(const SessionRequest& request, SessionOutput output) {
  std::lock_guard<std::mutex> guard(lock_);
  requests_.push_back(request);
  if (refuse && refuse(request)) return {refuseStatus, nullptr};
  auto session = std::make_shared<FakeSession>(request, std::move(output));
  session->encodeStatus = encodeStatus;
  session->holdBuffers = holdBuffers;
  sessions_.push_back(session);
  // What the caller owns is a handle; dropping it invalidates the fake, as with real ones.
  struct Handle final : CompressionSession {
    explicit Handle(std::shared_ptr<FakeSession> s) : fake(std::move(s)) {}
    ~Handle() override { fake->invalidate(); }
    int32_t setProperty(std::string_view key, const PropertyValue& value) override {
      return fake->setProperty(key, value);
    }
    int32_t prepare() override { return fake->prepare(); }
    std::shared_ptr<PixelBufferPool> pixelBufferPool() override { return fake->pixelBufferPool(); }
    int32_t encode(std::shared_ptr<PixelBuffer> b, int64_t pts, bool key) override {
      return fake->encode(std::move(b), pts, key);
    }
    int32_t completeFrames() override { return fake->completeFrames(); }
    void invalidate() override { fake->invalidate(); }
    std::shared_ptr<FakeSession> fake;
  };
  return {SessionStatus::ok, std::make_unique<Handle>(session)};
}

std::vector<FakeSession*> FakeSessionFactory::sessions() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<FakeSession*> all;
  for (const auto& s : sessions_) all.push_back(s.get());
  return all;
}

std::vector<SessionRequest> FakeSessionFactory::requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void FakeSessionFactory::emitAll() {
  for (FakeSession* session : sessions()) session->emitPending();
}

}  // namespace lumend::testing

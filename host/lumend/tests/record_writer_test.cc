#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/record_writer.h"
#include "tests/support/record_reader.h"

namespace lumend {
namespace {

// A pipe whose read end is drained on a thread, so writes of any size complete.
class PipeCapture {
 public:
  PipeCapture() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    readFd_ = fds[0];
    writeFd_ = fds[1];
    reader_ = std::thread([this] {
      uint8_t buffer[4096];
      ssize_t n;
      while ((n = read(readFd_, buffer, sizeof buffer)) > 0) {
        bytes_.insert(bytes_.end(), buffer, buffer + n);
        ++reads_;
      }
    });
  }
  ~PipeCapture() {
    if (writeFd_ >= 0) close(writeFd_);
    if (reader_.joinable()) reader_.join();
    close(readFd_);
  }
  int fd() const { return writeFd_; }
  // Closes the write end and answers everything that came through.
  const Bytes& finish() {
    close(writeFd_);
    writeFd_ = -1;
    reader_.join();
    return bytes_;
  }

 private:
  int readFd_ = -1, writeFd_ = -1;
  std::thread reader_;
  Bytes bytes_;
  int reads_ = 0;
};

TEST(RecordWriter, WritesOneRecordWhole) {
  PipeCapture pipe;
  RecordWriter writer(pipe.fd(), true);
  writer.write(2, RecordFlags::keyframe, 1234, Bytes{0, 0, 0, 1, 0x65});
  EXPECT_EQ(pipe.finish(), encodeRecord(2, RecordFlags::keyframe, 1234, Bytes{0, 0, 0, 1, 0x65}));
}

TEST(RecordWriter, ListGoesOutInOrderAsOneBuffer) {
  PipeCapture pipe;
  RecordWriter writer(pipe.fd(), true);
  const Bytes state = StripeState{500, false, 540, 296}.payload();
  const Bytes picture = {0, 0, 0, 1, 0x41, 0x9a};
  const RecordEntry entries[] = {{1, RecordFlags::state, 99, state}, {1, 0, 99, picture}};
  writer.write(entries);
  const auto parsed = testing::parseRecords(pipe.finish());
  ASSERT_EQ(parsed.records.size(), 2u);
  EXPECT_EQ(parsed.records[0].flags, RecordFlags::state);
  EXPECT_EQ(parsed.records[0].payload, state);
  EXPECT_EQ(parsed.records[1].payload, picture);
  EXPECT_EQ(parsed.records[1].ptsUs, 99u);
  EXPECT_EQ(parsed.trailing, 0u);
}

TEST(RecordWriter, RecordsLargerThanThePipeArriveWholeAndUninterleaved) {
  PipeCapture pipe;
  RecordWriter writer(pipe.fd(), true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&writer, t] {
      const Bytes payload(300000 + t, static_cast<uint8_t>(t));
      for (int i = 0; i < 5; ++i) writer.write(static_cast<uint8_t>(t), 0, i, payload);
    });
  }
  for (auto& t : threads) t.join();
  const auto parsed = testing::parseRecords(pipe.finish());
  ASSERT_EQ(parsed.records.size(), 20u);
  EXPECT_EQ(parsed.trailing, 0u);
  for (const auto& r : parsed.records) {
    ASSERT_EQ(r.payload.size(), 300000u + r.stripe);
    EXPECT_EQ(r.payload.front(), r.stripe);
    EXPECT_EQ(r.payload.back(), r.stripe);
  }
}

TEST(RecordWriter, InfoRecordCarriesTheJson) {
  PipeCapture pipe;
  RecordWriter writer(pipe.fd(), true);
  StreamInfo info{Codec::h264, 1080, 2346, stripeLayout(2346, 4)};
  writer.info(info);
  const auto parsed = testing::parseRecords(pipe.finish());
  ASSERT_EQ(parsed.records.size(), 1u);
  EXPECT_EQ(parsed.records[0].stripe, 255);
  EXPECT_EQ(parsed.records[0].flags, 0x80);
  EXPECT_EQ(parsed.records[0].ptsUs, 0u);
  const std::string json = info.json();
  EXPECT_EQ(parsed.records[0].payload, Bytes(json.begin(), json.end()));
}

TEST(RecordWriter, DisabledWritesNothing) {
  PipeCapture pipe;
  RecordWriter writer(pipe.fd(), false);
  writer.write(0, 0, 0, Bytes{1});
  writer.info(StreamInfo{Codec::h264, 16, 16, stripeLayout(16, 1)});
  const RecordEntry entries[] = {{0, 0, 0, {}}};
  writer.write(entries);
  EXPECT_TRUE(pipe.finish().empty());
}

TEST(RecordWriterDeathTest, FailedWriteExitsWithCodeZero) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        close(fds[0]);
        signal(SIGPIPE, SIG_IGN);  // the write then fails with EPIPE instead of killing
        RecordWriter writer(fds[1], true);
        writer.write(0, 0, 0, Bytes{1, 2, 3});
        _exit(4);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RecordWriterDeathTest, ClosedDescriptorExitsWithCodeZero) {
  EXPECT_EXIT(
      {
        const int fd = open("/dev/null", O_WRONLY);
        close(fd);
        RecordWriter writer(fd, true);
        writer.write(0, 0, 0, Bytes{1});
        _exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumend

namespace lumend {
namespace {

TEST(RecordWriter, SealWaitsForTheWriteInProgressToFinish) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  RecordWriter writer(fds[1], true);
  const Bytes payload(1 << 20, 0x5A);  // far more than the pipe holds: the write blocks
  std::thread slowWriter([&] { writer.write(1, 0, 7, payload); });
  // Bytes in the pipe mean the write has begun under the lock; it cannot finish unread.
  int queued = 0;
  while (ioctl(fds[0], FIONREAD, &queued) == 0 && queued == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(writer.seal(std::chrono::milliseconds(20)));

  Bytes received;
  std::thread reader([&] {
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.insert(received.end(), buffer, buffer + n);
  });
  slowWriter.join();
  EXPECT_TRUE(writer.seal(std::chrono::seconds(5)));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  const auto parsed = testing::parseRecords(received);
  ASSERT_EQ(parsed.records.size(), 1u);
  EXPECT_EQ(parsed.records[0].payload, payload);
  EXPECT_EQ(parsed.trailing, 0u);
}

[[noreturn]] void exitWithSeven(int) { _exit(7); }

TEST(RecordWriterDeathTest, FailedWriteGoesThroughTheGivenExit) {
  EXPECT_EXIT(
      {
        const int fd = open("/dev/null", O_WRONLY);
        close(fd);
        RecordWriter writer(fd, true, exitWithSeven);
        writer.write(0, 0, 0, Bytes{1});
        _exit(4);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace lumend

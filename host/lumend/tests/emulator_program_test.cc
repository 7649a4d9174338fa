// The lumend program with --source grpc against the loopback fake emulator: what it prints,
// how it ends, and the stripes it writes decoded again with FFmpeg.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "app/discovery.h"
#include "tests/fake_emulator.h"
#include "tests/support/decoder.h"
#include "tests/support/lumend_process.h"
#include "tests/support/record_reader.h"
#include "tests/temp_folder.h"

namespace lumend {
namespace {

using testing::Bytes;
using testing::FakeEmulator;
using testing::FakeFrame;
using testing::FakeScript;
using testing::ScopedEnv;
using testing::TempFolder;

struct Exit {
  int code = -1;  // the exit code, or -1 when it did not exit by itself
  int signal = 0;  // the signal that ended it, if one did
  Bytes out;
  std::string err;
};

// Far beyond any run here; only a hung process waits this long.
constexpr auto kLongWait = std::chrono::seconds(60);

// Holds the fake's stream open until the running lumend has written a number of stripe
// pictures. A stream's end flushes the encoder sessions for a bounded time only, so a slow
// machine could otherwise lose the last pictures by design.
class PictureGate {
 public:
  void attach(testing::LumendProcess* lumend) {
    std::lock_guard<std::mutex> guard(lock_);
    lumend_ = lumend;
    attached_.notify_all();
  }
  void detach() { attach(nullptr); }

  // From the fake's thread: the lock is held throughout, so the process outlives the wait.
  void awaitPictures(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    ASSERT_TRUE(attached_.wait_for(guard, kLongWait, [&] { return lumend_ != nullptr; }));
    EXPECT_TRUE(lumend_->waitFor([&](const Bytes& out, const std::string&) { return pictureCount(out) >= count; },
                                 kLongWait))
        << "lumend wrote fewer than " << count << " pictures";
  }

 private:
  static size_t pictureCount(const Bytes& out) {
    size_t n = 0;
    for (const testing::Record& r : testing::parseRecords(out).records) {
      if (testing::isPicture(r)) ++n;
    }
    return n;
  }

  std::mutex lock_;
  std::condition_variable attached_;
  testing::LumendProcess* lumend_ = nullptr;
};

// Runs lumend with `args`, HOME and TMPDIR pointing at `home` and `tmp`, standard input an
// open pipe (so it does not end for a closed standard input), until it exits.
Exit runLumend(const std::vector<std::string>& args, const std::filesystem::path& home,
               const std::filesystem::path& tmp, PictureGate* gate) {
  ScopedEnv homeEnv("HOME", home.string());
  ScopedEnv tmpEnv("TMPDIR", tmp.string());
  testing::LumendProcess lumend(LUMEND_BINARY, args);
  if (gate) gate->attach(&lumend);
  Exit result;
  const std::optional<int> status = lumend.wait(kLongWait);
  if (gate) gate->detach();
  if (status && WIFEXITED(*status)) result.code = WEXITSTATUS(*status);
  if (status && WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
  result.out = lumend.out();
  result.err = lumend.err();
  return result;
}

// A smooth picture, so that the encoder's loss stays small.
Bytes gradient(int width, int height, int phase) {
  Bytes out(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &out[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>((x + phase) * 255 / (width + phase));
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = static_cast<uint8_t>(128 + phase);
      p[3] = 255;
    }
  }
  return out;
}

// The pictures of the stream, each stripe's decoded with its own decoder and put back in
// place: one full frame per group of stripe pictures that share a presentation time.
struct DecodedStream {
  std::optional<StreamInfo> info;
  std::vector<Bytes> frames;  // RGBA of the whole frame, in presentation order
};

DecodedStream decodeStream(const Bytes& out) {
  DecodedStream stream;
  const testing::ParsedStream parsed = testing::parseRecords(out);
  std::map<int, std::unique_ptr<testing::AnnexBDecoder>> decoders;
  std::map<uint64_t, Bytes> frames;
  for (const testing::Record& record : parsed.records) {
    if (record.stripe == kInfoStripe) {
      stream.info = testing::parseInfo(record.payload);
      decoders.clear();
      continue;
    }
    if (record.stripe == kGroupStripe || (record.flags & RecordFlags::state) || !stream.info) continue;
    const Stripe& stripe = stream.info->stripes.at(record.stripe);
    auto& decoder = decoders[record.stripe];
    if (!decoder) decoder = std::make_unique<testing::AnnexBDecoder>(Codec::h264);
    const auto pictures = decoder->decode(record.payload);
    if (!pictures) continue;
    for (const testing::DecodedPicture& picture : *pictures) {
      Bytes& frame = frames[record.ptsUs];
      frame.resize(static_cast<size_t>(stream.info->width) * stream.info->height * 4);
      std::copy(picture.rgba.begin(), picture.rgba.end(),
                frame.begin() + static_cast<ptrdiff_t>(stripe.y) * stream.info->width * 4);
    }
  }
  for (auto& [pts, frame] : frames) stream.frames.push_back(std::move(frame));
  return stream;
}

int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class EmulatorProgramTest : public ::testing::Test {
 protected:
  Exit run(const std::vector<std::string>& args, PictureGate* gate = nullptr) {
    return runLumend(args, home_.path(), tmp_.path(), gate);
  }
  std::string endpointLine(const FakeEmulator& fake) { return "lumend: gRPC " + fake.address() + ": "; }

  TempFolder home_, tmp_;
};

TEST_F(EmulatorProgramTest, DiscoveredInBandStreamDecodesToTheSentPixels) {
  constexpr int kWidth = 1080, kHeight = 1200;  // 5,184,000 bytes a message
  const Bytes first = gradient(kWidth, kHeight, 0), second = gradient(kWidth, kHeight, 40);
  Bytes oneShort = gradient(kWidth, kHeight, 80);
  oneShort.pop_back();
  FakeScript script;
  script.screenWidth = kWidth;
  script.screenHeight = kHeight;
  script.token = "t0k3n";
  script.frames = {FakeFrame::inBandFrame(kWidth, kHeight, first), FakeFrame::inBandFrame(0, 0, {}),
                   FakeFrame::inBandFrame(kWidth, kHeight, oneShort),
                   FakeFrame::inBandFrame(kWidth, kHeight, second)};
  PictureGate gate;
  script.beforeEnd = [&] { gate.awaitPictures(4); };  // two frames of two stripes
  FakeEmulator fake(script);

  // The newer discovery file has no usable port; the older one names the fake.
  const auto folder = discoveryFolder(home_.path());
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "pid_1.ini") << "grpc.port = " << fake.port() << "\ngrpc.token=t0k3n\n";
  std::ofstream(folder / "pid_2.ini") << "grpc.port=gone\ngrpc.token=stale\n";
  std::filesystem::last_write_time(folder / "pid_1.ini",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

  const Exit exit = run({"--transport", "inband", "--stripes", "2"}, &gate);

  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_NE(exit.err.find("lumend: display 1080×1200, transport in-band\n"), std::string::npos) << exit.err;
  for (const auto& call : fake.calls()) EXPECT_EQ(call.authorization, "Bearer t0k3n");
  const DecodedStream stream = decodeStream(exit.out);
  ASSERT_TRUE(stream.info);
  EXPECT_EQ(stream.info->width, kWidth);
  EXPECT_EQ(stream.info->height, kHeight);
  EXPECT_EQ(stream.info->stripes.size(), 2u);
  ASSERT_EQ(stream.frames.size(), 2u) << "the short and the empty message are skipped";
  EXPECT_GT(testing::psnrRgb(stream.frames[0], first), 30.0);
  EXPECT_GT(testing::psnrRgb(stream.frames[1], second), 30.0);
}

TEST_F(EmulatorProgramTest, MmapStreamDecodesToThePixelsWrittenIntoTheFile) {
  constexpr int kWidth = 320, kHeight = 240;
  const Bytes picture = gradient(kWidth, kHeight, 10);
  FakeScript script;
  script.screenWidth = kWidth;
  script.screenHeight = kHeight;
  script.frames = {FakeFrame::mappedFrame(kWidth, kHeight, picture)};
  PictureGate gate;
  script.beforeEnd = [&] { gate.awaitPictures(1); };
  FakeEmulator fake(script);

  const Exit exit = run({"--grpc", fake.address()}, &gate);

  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_NE(exit.err.find("lumend: display 320×240, transport mmap\n"), std::string::npos) << exit.err;
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[1].request && calls[1].request->mmapHandle);
  EXPECT_TRUE(calls[1].request->mmapHandle->starts_with("file://" + tmp_.path().string() + "/lumend-"));
  const DecodedStream stream = decodeStream(exit.out);
  ASSERT_EQ(stream.frames.size(), 1u);
  EXPECT_GT(testing::psnrRgb(stream.frames[0], picture), 30.0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "the frame file is removed";
}

TEST_F(EmulatorProgramTest, MaxSizeScalesTheStreamAndTheDisplayLineShowsIt) {
  FakeScript script;
  script.screenWidth = 1080;
  script.screenHeight = 2400;
  FakeEmulator fake(script);

  const Exit exit = run({"--grpc", fake.address(), "--max-size", "1280", "--transport", "inband"});

  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_NE(exit.err.find("lumend: display 576×1280, transport in-band\n"), std::string::npos) << exit.err;
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].request->width, 576u);
  EXPECT_EQ(calls[1].request->height, 1280u);
}

TEST_F(EmulatorProgramTest, FrameThatOutgrowsTheMappingExitsOne) {
  FakeScript script;
  script.screenWidth = 64;
  script.screenHeight = 64;
  script.holdStream = true;
  script.frames = {FakeFrame::mappedFrame(64, 64, gradient(64, 64, 0)), FakeFrame::mappedFrame(64, 65)};
  FakeEmulator fake(script);

  const Exit exit = run({"--grpc", fake.address()});

  EXPECT_EQ(exit.code, 1);
  EXPECT_TRUE(exit.err.ends_with(
      endpointLine(fake) + "Error Domain=lumend Code=4 \"display grew past the mapping; restart lumend\"\n"))
      << exit.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "the frame file is removed";
}

// The emulator can write the frame file, so it can also cut it short while lumend reads it.
// The frames read before are streamed; the first frame read after ends the process like a
// failed source, and nothing read from the cut file reaches the stream. With the unchanged
// test on, the comparison is the first read of a frame; without it, the conversion.
TEST_F(EmulatorProgramTest, FrameFileCutShortMidStreamEndsLikeAFailedSource) {
  constexpr int kWidth = 1080, kHeight = 2346, kFrames = 5, kStripes = 2;
  const struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {{"unchanged test", {}}, {"conversion", {"--no-skip"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> sent;
    FakeScript script;
    script.screenWidth = kWidth;
    script.screenHeight = kHeight;
    for (int i = 0; i < kFrames; ++i) {
      sent.push_back(gradient(kWidth, kHeight, 10 * i));
      script.frames.push_back(FakeFrame::mappedFrame(kWidth, kHeight, sent.back()));
    }
    script.frames.push_back(FakeFrame::afterCuttingTheFile(kWidth, kHeight, 0));
    for (int i = 0; i < 2; ++i) script.frames.push_back(FakeFrame::mappedFrame(kWidth, kHeight));
    script.holdStream = true;  // lumend has to end by itself
    PictureGate gate;
    // Each frame is written once the one before is out, so none is torn, and the file is
    // cut only after the last of them was read.
    script.beforeFrame = [&](size_t i) {
      if (i >= 1 && i <= kFrames) gate.awaitPictures(i * kStripes);
    };
    FakeEmulator fake(script);

    std::vector<std::string> args = {"--grpc", fake.address(), "--stripes",
                                     std::to_string(kStripes)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Exit exit = run(args, &gate);

    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(exit.code, 1) << exit.err;
    EXPECT_TRUE(exit.err.ends_with(endpointLine(fake) +
                                   "Error Domain=lumend Code=7 \"the frame file shrank while it "
                                   "was read; restart lumend\"\n"))
        << exit.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "the frame file is removed";
    const DecodedStream stream = decodeStream(exit.out);
    ASSERT_EQ(stream.frames.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_GT(testing::psnrRgb(stream.frames[i], sent[i]), 30.0) << "frame " << i;
    }
  }
}

TEST_F(EmulatorProgramTest, ZeroByZeroScreenshotExitsOne) {
  FakeScript script;
  FakeEmulator fake(script);

  const Exit exit = run({"--grpc", fake.address()});

  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(exit.err, endpointLine(fake) +
                          "Error Domain=lumend Code=3 \"the display isn't visible (0×0 screenshot)\"\n");
  EXPECT_TRUE(exit.out.empty());
}

// 16384 × 16384 would cost gigabytes and seconds a frame; it is refused with nothing made.
TEST_F(EmulatorProgramTest, DisplayLargerThanTheEncodersTakeExitsOneBeforeAnythingIsMade) {
  FakeScript script;
  script.screenWidth = 16384;
  script.screenHeight = 16384;
  FakeEmulator fake(script);

  const Exit exit = run({"--grpc", fake.address()});

  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(exit.err, endpointLine(fake) +
                          "Error Domain=lumend Code=8 \"the display is too large (16384×16384; at most 139264 "
                          "blocks of 16×16 pixels)\"\n");
  EXPECT_TRUE(exit.out.empty());
  EXPECT_EQ(fake.calls().size(), 1u) << "no stream is asked for";
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "no frame file";
}

TEST_F(EmulatorProgramTest, NoEmulatorExitsOne) {
  const int port = closedPort();
  const Exit exit = run({"--grpc", "127.0.0.1:" + std::to_string(port)});

  EXPECT_EQ(exit.code, 1);
  EXPECT_TRUE(exit.err.starts_with("lumend: gRPC 127.0.0.1:" + std::to_string(port) + ": UNAVAILABLE"))
      << exit.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(EmulatorProgramTest, WithoutDiscoveryTheDefaultEndpointIsTried) {
  // No discovery file and no --grpc: 127.0.0.1:8554, where nothing answers in a test.
  const Exit exit = run({});
  EXPECT_EQ(exit.code, 1);
  EXPECT_TRUE(exit.err.starts_with("lumend: gRPC 127.0.0.1:8554: ")) << exit.err;
}

}  // namespace
}  // namespace lumend

/*
 * Tests EmulatorSource against the loopback fake emulator. Each test scripts a FakeScript (screen
 * size, frames, token, hooks), starts a FakeEmulator, runs an EmulatorSource built from the
 * fixture's Endpoint and EmulatorOptions into a RecordingSink, and then checks four things: the
 * returned error, the log line, the frames the sink recorded and the calls the fake answered. A
 * successful run makes two calls: getScreenshot with no size, then streamScreenshot at the fitted
 * size. The fixture points TMPDIR at a temporary folder, so the mmap frame file has a known path,
 * and most tests check that the file is gone once run returns.
 */
#include "app/emulator_source.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/discovery.h"
#include "tests/fake_emulator.h"
#include "tests/recording_sink.h"
#include "tests/temp_folder.h"

namespace lumend {

// GoogleTest finds this overload through argument-dependent lookup, so it has to sit in namespace
// lumend. Failure messages for optional<SourceError> then show the description instead of raw
// bytes.
void PrintTo(const SourceError& error, std::ostream* out) { *out << error.description; }

namespace {

using testing::Bytes;
using testing::FakeEmulator;
using testing::FakeFrame;
using testing::FakeScript;
using testing::RecordingSink;
using testing::ScopedEnv;
using testing::TempFolder;

// Byte i is i*7+seed, kept to its low 8 bits, so neighbouring bytes differ and two seeds give
// different frames. For example, seed 1 starts 1, 8, 15. The size is computed in size_t so that
// width*height*4 cannot wrap in 32 bits.
Bytes pixels(uint32_t width, uint32_t height, uint8_t seed) {
  Bytes out(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + seed);
  return out;
}

class EmulatorSourceTest : public ::testing::Test {
 protected:
  // With no token the calls carry no authorization header; the first in-band test checks this on
  // calls[0].
  Endpoint endpointOf(const FakeEmulator& fake, std::optional<std::string> token = {}) {
    return Endpoint{"127.0.0.1", fake.port(), std::move(token)};
  }
  // Each log line is appended to log_, so a test compares the whole log with one string.
  EmulatorOptions options(bool mmap) {
    EmulatorOptions o;
    o.mmap = mmap;
    o.log = [this](const std::string& line) { log_ += line; };
    return o;
  }
  // The frame file the mmap transport is expected to announce: TMPDIR/lumend-<pid>.rgba. This
  // holds only because tmpdir_ has set TMPDIR.
  std::filesystem::path framePath() const {
    return tmp_.path() / ("lumend-" + std::to_string(::getpid()) + ".rgba");
  }

  TempFolder tmp_;
  // Declared after tmp_ so that tmp_ already exists when its path is read. Members are destroyed
  // in reverse order, so TMPDIR is restored before the folder goes.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  std::string log_;
  RecordingSink sink_;
};

TEST_F(EmulatorSourceTest, InBandFramesArriveAndBadOnesAreSkipped) {
  FakeScript script;
  script.screenWidth = 64;
  script.screenHeight = 48;
  const Bytes first = pixels(64, 48, 1), second = pixels(64, 48, 2);
  Bytes oneShort = pixels(64, 48, 3);
  oneShort.pop_back();
  script.frames = {
      FakeFrame::inBandFrame(64, 48, first),
      FakeFrame::inBandFrame(0, 0, {}),           // no size: skipped
      FakeFrame::inBandFrame(64, 0, pixels(64, 1, 4)),
      FakeFrame::inBandFrame(64, 48, oneShort),   // one byte short: dropped
      FakeFrame::inBandFrame(64, 48, second),
  };
  FakeEmulator fake(script);
  EmulatorOptions o = options(false);
  // bottomUp is passed through unchanged to every frame; the loop below checks it.
  o.bottomUp = true;
  EmulatorSource source(endpointOf(fake), o);

  // nullopt means the stream ended normally after the scripted frames.
  EXPECT_EQ(source.run(sink_), std::nullopt);

  // The log names the display size and the transport once, before any frame is streamed.
  EXPECT_EQ(log_, "lumend: display 64×48, transport in-band\n");
  const auto frames = sink_.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].memory, first);
  EXPECT_EQ(frames[1].memory, second);
  for (const auto& r : frames) {
    EXPECT_EQ(r.frame.width, 64);
    EXPECT_EQ(r.frame.height, 48);
    // 64 pixels × 4 bytes = 256; in-band rows have no padding.
    EXPECT_EQ(r.frame.rowBytes, 256);
    EXPECT_TRUE(r.frame.bottomUp);
    EXPECT_FALSE(r.frame.persistent);
  }
  // Presentation times come from the wall clock, not from the message.
  const uint64_t nowUs = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(frames[0].frame.ptsUs, frames[1].frame.ptsUs);
  // The timestamps are only checked to fall within the last minute of the wall clock, which allows
  // for a slow run.
  EXPECT_GT(frames[0].frame.ptsUs, nowUs - 60'000'000);

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "getScreenshot");
  ASSERT_TRUE(calls[0].request);
  EXPECT_EQ(calls[0].request->format, proto::ImgFormat::rgba8888);
  // The first screenshot asks for no size; the size it reports becomes the stream request below
  // (64×48).
  EXPECT_EQ(calls[0].request->width, 0u);
  EXPECT_EQ(calls[0].request->height, 0u);
  EXPECT_EQ(calls[1].method, "streamScreenshot");
  ASSERT_TRUE(calls[1].request);
  EXPECT_EQ(calls[1].request->width, 64u);
  EXPECT_EQ(calls[1].request->height, 48u);
  EXPECT_EQ(calls[1].request->display, 0u);
  EXPECT_FALSE(calls[1].request->mmapHandle);
  EXPECT_FALSE(calls[0].authorization);
}

// 1080×1200×4 = 5,184,000 bytes, above gRPC's default 4 MiB (4,194,304) receive limit, so these
// frames arrive only if the source raises that limit.
TEST_F(EmulatorSourceTest, InBandFramesLargerThanFourMebibytesArrive) {
  FakeScript script;
  script.screenWidth = 1080;
  script.screenHeight = 1200;  // 5,184,000 bytes a frame
  const Bytes big = pixels(1080, 1200, 9);
  script.frames = {FakeFrame::inBandFrame(1080, 1200, big), FakeFrame::inBandFrame(1080, 1200, big)};
  FakeEmulator fake(script);
  EmulatorSource source(endpointOf(fake), options(false));

  EXPECT_EQ(source.run(sink_), std::nullopt);
  const auto frames = sink_.frames();
  ASSERT_EQ(frames.size(), 2u);
  // EXPECT_TRUE on == keeps a failure from printing two 5 MB buffers.
  EXPECT_TRUE(frames[1].memory == big);
}

// 1080×2400 with max 1280: the longer side becomes 1280, and 1080×1280/2400 = 576, which is
// already even.
TEST_F(EmulatorSourceTest, MaxSizeScalesTheRequestedSize) {
  FakeScript script;
  script.screenWidth = 1080;
  script.screenHeight = 2400;
  FakeEmulator fake(script);
  EmulatorOptions o = options(false);
  o.maxSize = 1280;
  EmulatorSource source(endpointOf(fake), o);

  EXPECT_EQ(source.run(sink_), std::nullopt);
  EXPECT_EQ(log_, "lumend: display 576×1280, transport in-band\n");
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].request->width, 576u);
  EXPECT_EQ(calls[1].request->height, 1280u);
}

struct FitCase {
  int64_t w, h, maxSize, fitW, fitH;
};

// Sides are scaled so that the longer one equals maxSize, and each is rounded to an even number. A
// maxSize of zero, below zero, or not below the longer side leaves the size unchanged.
TEST(FitToMaxSize, KeepsAspectWithEvenSides) {
  const FitCase cases[] = {
      {1080, 2400, 1280, 576, 1280},
      {1080, 2400, 3000, 1080, 2400},
      {1080, 2400, 2400, 1080, 2400},  // not below the longer side
      {1080, 2400, 0, 1080, 2400},
      {1080, 2400, -5, 1080, 2400},
      {2400, 1080, 1280, 1280, 576},
      {1001, 3, 100, 100, 0},          // rounds to no area
      {3, 5, 2, 2, 2},                 // 1.2 → 2 × round(0.6), 2 × round(1.0)
      {5, 10, 3, 2, 4},                // 2 × round(0.75) = 2, 2 × round(1.5) = 4: halves go up
  };
  for (const FitCase& c : cases) {
    EXPECT_EQ(fitToMaxSize(c.w, c.h, c.maxSize), std::make_pair(c.fitW, c.fitH))
        << c.w << "x" << c.h << " max " << c.maxSize;
  }
}

TEST_F(EmulatorSourceTest, MmapFramesAreReadFromTheAnnouncedFile) {
  FakeScript script;
  script.screenWidth = 32;
  script.screenHeight = 16;
  const Bytes first = pixels(32, 16, 5), second = pixels(32, 16, 6);
  script.frames = {FakeFrame::mappedFrame(32, 16, first), FakeFrame::mappedFrame(0, 0),
                   FakeFrame::mappedFrame(32, 16, second)};
  // The emulator rewrites the file in place: send the next frame only once the previous one
  // was taken, so each frame's pixels can be checked.
  script.beforeFrame = [this](size_t i) { sink_.waitFor(i == 2 ? 1 : 0); };
  FakeEmulator fake(script);
  EmulatorSource source(endpointOf(fake), options(true));

  EXPECT_EQ(source.run(sink_), std::nullopt);

  EXPECT_EQ(log_, "lumend: display 32×16, transport mmap\n");
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[1].request->mmapHandle);
  // The handle is a file URI for the temporary file, made from TMPDIR and the process id.
  EXPECT_EQ(*calls[1].request->mmapHandle, "file://" + framePath().string());
  const auto frames = sink_.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].memory, first);
  EXPECT_EQ(frames[1].memory, second);
  EXPECT_TRUE(frames[1].frame.persistent);
  // 32 pixels × 4 bytes = 128.
  EXPECT_EQ(frames[1].frame.rowBytes, 128);
  // Both frames point into the same mapping: the file is mapped once and rewritten in place by the
  // emulator.
  EXPECT_EQ(frames[0].frame.base, frames[1].frame.base);

  // The file is gone, but the encoder may still re-read the last frame.
  EXPECT_FALSE(std::filesystem::exists(framePath()));
  // The file is unlinked, but the mapping stays readable and still holds the last frame's pixels.
  EXPECT_TRUE(std::equal(second.begin(), second.end(), frames[1].frame.base));
}

TEST_F(EmulatorSourceTest, InBandSizesThatOverflowAreDropped) {
  FakeScript script;
  script.screenWidth = 2;
  script.screenHeight = 2;
  // Neither oversized message matches its 16-byte payload; 2^31×2^31×4 even wraps to 0 in 64 bits.
  // Only the 2×2 frame must arrive.
  script.frames = {FakeFrame::inBandFrame(0x80000000u, 0x80000000u, pixels(2, 2, 1)),
                   FakeFrame::inBandFrame(0xFFFFFFFFu, 1, pixels(2, 2, 1)), FakeFrame::inBandFrame(2, 2, pixels(2, 2, 3))};
  FakeEmulator fake(script);
  EmulatorSource source(endpointOf(fake), options(false));

  EXPECT_EQ(source.run(sink_), std::nullopt);
  ASSERT_EQ(sink_.frames().size(), 1u);
  EXPECT_EQ(sink_.frames()[0].memory, pixels(2, 2, 3));
}

TEST_F(EmulatorSourceTest, NoServerFailsFast) {
  // A port nobody listens on: bound, then closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is bound and then closed, so a connect is refused at once and the run fails with
  // UNAVAILABLE.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);

  EmulatorSource source(Endpoint{"127.0.0.1", ntohs(address.sin_port), std::nullopt},
                        options(true));
  const auto error = source.run(sink_);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->description.starts_with("UNAVAILABLE")) << error->description;
  // No log line and no frame file: both come only after the first call has succeeded.
  EXPECT_EQ(log_, "");
  EXPECT_FALSE(std::filesystem::exists(framePath()));
}

TEST_F(EmulatorSourceTest, SilentServerFailsAtTheFirstCallsDeadline) {
  // Accepts connections but never speaks HTTP/2.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections into the backlog without accept, so the client connects but
  // never gets an HTTP/2 reply.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

  EmulatorOptions o = options(false);
  // This bounds the first call; without it the test would wait for the source's default deadline.
  o.firstCallTimeout = std::chrono::milliseconds(300);
  EmulatorSource source(Endpoint{"127.0.0.1", ntohs(address.sin_port), std::nullopt}, o);
  // The socket is closed only after run, so it keeps listening for the whole call.
  const auto error = source.run(sink_);
  ::close(fd);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->description.starts_with("DEADLINE_EXCEEDED")) << error->description;
}

TEST_F(EmulatorSourceTest, DiscoveredTokenReachesTheEmulator) {
  FakeScript script;
  script.screenWidth = 8;
  script.screenHeight = 8;
  script.token = "s3cret";
  script.frames = {FakeFrame::inBandFrame(8, 8, pixels(8, 8, 1))};
  FakeEmulator fake(script);

  TempFolder home;
  const auto folder = discoveryFolder(home.path());
  std::filesystem::create_directories(folder);
  // pid_1.ini names the fake. pid_2.ini is newer, but its port is empty, so discovery has to fall
  // back to the older file.
  std::ofstream(folder / "pid_1.ini") << "grpc.port=" << fake.port() << "\ngrpc.token=s3cret\n";
  std::ofstream(folder / "pid_2.ini") << "grpc.port=\ngrpc.token=stale\n";
  std::filesystem::last_write_time(folder / "pid_1.ini",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

  const Endpoint endpoint = chooseEndpoint(discoverEndpoint(home.path()), std::nullopt, std::nullopt);
  EmulatorSource source(endpoint, options(false));
  EXPECT_EQ(source.run(sink_), std::nullopt);
  EXPECT_EQ(sink_.frames().size(), 1u);
  // Every call, the screenshot and the stream, carries the discovered token as a bearer header.
  for (const auto& call : fake.calls()) EXPECT_EQ(call.authorization, "Bearer s3cret");
}

// Every way a run fails ends it with the error and leaves no frame file behind.
TEST_F(EmulatorSourceTest, FailuresEndTheRunWithTheirError) {
  using ::testing::HasSubstr;
  // Builds a script with a screen size and frames; any other field keeps its default.
  const auto screen = [](uint32_t width, uint32_t height, std::vector<FakeFrame> frames = {}) {
    FakeScript script;
    script.screenWidth = width;
    script.screenHeight = height;
    script.frames = std::move(frames);
    return script;
  };
  const char* zeroByZero = "Error Domain=lumend Code=3 \"the display isn't visible (0×0 screenshot)\"";
  const struct {
    const char* name;
    FakeScript script;
    bool mmap;
    std::optional<std::string> token;  // sent with the calls
    int64_t maxSize;
    // A sink that fails on frame n fails when it receives it. With the value 2, the second frame
    // fails and is still counted among the frames given.
    size_t failOnFrame;  // 0: the sink takes every frame
    ::testing::Matcher<const std::string&> error;
    // Unset means the count is not checked for that case.
    std::optional<size_t> frames;  // frames the sink was given
    std::optional<size_t> calls;   // calls the emulator answered
  } cases[] = {
      {"mmap frame that outgrows the mapping",
       screen(32, 16, {FakeFrame::mappedFrame(32, 16, pixels(32, 16, 1)), FakeFrame::mappedFrame(32, 17),
                       FakeFrame::mappedFrame(32, 16)}),
       true, {}, 0, 0, "Error Domain=lumend Code=4 \"display grew past the mapping; restart lumend\"", 1, {}},
      // 2^31 × 2^31 × 4 wraps to 0 in 64 bits.
      {"mmap sizes that overflow never reach the sink",
       screen(32, 16, {FakeFrame::mappedFrame(0x80000000u, 0x80000000u)}), true, {}, 0, 0, HasSubstr("Code=4"),
       0, {}},
      // No stream after a 0×0 screenshot.
      {"0×0 screenshot, in band", screen(0, 0), false, {}, 0, 0, zeroByZero, {}, 1},
      {"0×0 screenshot, mmap", screen(0, 0), true, {}, 0, 0, zeroByZero, {}, 1},
      {"max size that leaves no area", screen(1001, 3), false, {}, 100, 0, HasSubstr("Code=3"), {}, {}},
      {"refused token",
       [&] {
         FakeScript script = screen(8, 8);
         script.token = "s3cret";
         return script;
       }(),
       false, "wrong", 0, 0, "UNAUTHENTICATED: bad token", {}, {}},
      {"sink error ends the stream with it",
       [&] {
         FakeScript script = screen(8, 8, {FakeFrame::mappedFrame(8, 8, pixels(8, 8, 1)),
                                           FakeFrame::mappedFrame(8, 8, pixels(8, 8, 1))});
         // The stream stays open, so only the sink's error can end the run.
         script.holdStream = true;
         return script;
       }(),
       true, {}, 0, 2, "encoder session failed", 2, {}},
      {"stream failure",
       [&] {
         FakeScript script = screen(8, 8, {FakeFrame::inBandFrame(8, 8, pixels(8, 8, 1))});
         // The status the stream ends with is returned as the run's error; the one frame before it
         // still reaches the sink.
         script.streamEnd = grpc::Status(grpc::StatusCode::INTERNAL, "emulator went away");
         return script;
       }(),
       false, {}, 0, 0, "INTERNAL: emulator went away", 1, {}},
      {"malformed message",
       screen(8, 8, {FakeFrame::inBandFrame(8, 8, pixels(8, 8, 1)), FakeFrame::rawMessage(Bytes{0x0B}),
                     FakeFrame::inBandFrame(8, 8, pixels(8, 8, 1))}),
       false, {}, 0, 0, "malformed Image message (bad wire type)", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake and sink for each case, so no counts carry over between cases.
    FakeEmulator fake(c.script);
    RecordingSink sink;
    if (c.failOnFrame) sink.failOnFrame(c.failOnFrame);
    EmulatorOptions o = options(c.mmap);
    o.maxSize = c.maxSize;
    EmulatorSource source(endpointOf(fake, c.token), o);

    const auto error = source.run(sink);
    ASSERT_TRUE(error);
    EXPECT_THAT(error->description, c.error);
    if (c.frames) {
      EXPECT_EQ(sink.frames().size(), *c.frames);
    }
    if (c.calls) {
      EXPECT_EQ(fake.calls().size(), *c.calls);
    }
    // The frame file is absent after every failure, including failures that happen before it would
    // be made.
    EXPECT_FALSE(std::filesystem::exists(framePath()));
  }
}

// The display's size is checked after --max-size and before the frame file, the log line or
// the stream: a refused one is never asked for.
TEST_F(EmulatorSourceTest, DisplayOverTheLargestFrameEndsTheRunBeforeAnythingIsMadeForIt) {
  // Formats the Code=8 message for a refused size given as "W×H".
  const auto refused = [](const char* size) {
    return std::string("Error Domain=lumend Code=8 \"the display is too large (") + size +
           "; at most 139264 blocks of 16×16 pixels)\"";
  };
  const struct {
    uint32_t width, height;
    int64_t maxSize;
    bool mmap;
    std::optional<std::string> error;  // none: streamed at that size
    // The size the stream must be requested at when the display is accepted.
    uint32_t streamW = 0, streamH = 0;
  } cases[] = {
      {16384, 16384, 0, true, refused("16384×16384")},
      {32768, 32768, 0, false, refused("32768×32768")},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0, true, refused("4294967295×4294967295")},
      {8193, 4352, 0, true, refused("8193×4352")},
      {16384, 16384, 8192, true, refused("8192×8192")},
      {8192, 4352, 0, true, std::nullopt, 8192, 4352},
      {4352, 8192, 0, false, std::nullopt, 4352, 8192},
      {16384, 16384, 4352, false, std::nullopt, 4352, 4352},
  };
  // The limit is 139264 blocks of 16×16. 8192×4352 is 512×272 = 139264 blocks, exactly the limit,
  // and passes. 8193×4352 rounds up to 513×272 = 139536 and is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " max " + std::to_string(c.maxSize));
    FakeScript script;
    script.screenWidth = c.width;
    script.screenHeight = c.height;
    FakeEmulator fake(script);
    // log_ is shared by all cases, so it is cleared to check each case's log alone.
    log_.clear();
    EmulatorOptions o = options(c.mmap);
    // The check uses the fitted size: 16384² with max 8192 is 8192×8192 = 262144 blocks (refused),
    // and with max 4352 it is 272×272 = 73984 (accepted).
    o.maxSize = c.maxSize;
    EmulatorSource source(endpointOf(fake), o);

    const std::optional<SourceError> error = source.run(sink_);

    const auto calls = fake.calls();
    if (c.error) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->description, *c.error);
      EXPECT_EQ(log_, "");
      // A refused display gets no stream call, only the screenshot that revealed its size.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].method, "getScreenshot");
    } else {
      EXPECT_EQ(error, std::nullopt);
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].request->width, c.streamW);
      EXPECT_EQ(calls[1].request->height, c.streamH);
    }
    EXPECT_FALSE(std::filesystem::exists(framePath()));
  }
  // No case scripts any frames, so the sink stays empty even for the accepted sizes.
  EXPECT_TRUE(sink_.frames().empty());
}

// The frame file of a 1104×4096 display holds a 2 × 2228240 image, which is one block more
// than the limit: the run ends before the sink sees it.
TEST_F(EmulatorSourceTest, StreamedImageOverTheLargestFrameEndsTheRunUnseenByTheSink) {
  FakeScript script;
  script.screenWidth = 1104;
  script.screenHeight = 4096;
  // 2×2228240 is 2×2228240×4 = 17,825,920 bytes, within the 1104×4096×4 = 18,087,936-byte mapping,
  // so the mapping check passes. Its blocks, 1 × 2228240/16 = 139265, are one over the limit.
  script.frames = {FakeFrame::mappedFrame(64, 16, pixels(64, 16, 1)), FakeFrame::mappedFrame(2, 2228240),
                   FakeFrame::mappedFrame(64, 16)};
  FakeEmulator fake(script);
  EmulatorSource source(endpointOf(fake), options(true));

  const std::optional<SourceError> error = source.run(sink_);

  ASSERT_TRUE(error);
  EXPECT_EQ(error->description,
            "Error Domain=lumend Code=8 \"the display is too large (2×2228240; at most 139264 blocks of 16×16 "
            "pixels)\"");
  // Only the first, 64×16 frame reached the sink; the oversized frame ends the run.
  ASSERT_EQ(sink_.frames().size(), 1u);
  EXPECT_EQ(sink_.frames()[0].frame.width, 64);
  EXPECT_FALSE(std::filesystem::exists(framePath()));
}

// A header value carries only printable ASCII; the gRPC library aborts the process on any
// other byte, so a token from a discovery file or the command line must be refused first.
TEST_F(EmulatorSourceTest, TokenThatNoHeaderCanCarryIsAnErrorNotACrash) {
  FakeScript script;
  script.screenWidth = 8;
  script.screenHeight = 8;
  FakeEmulator fake(script);
  // A tab, a control byte, a non-ASCII UTF-8 letter and DEL are each refused with Code=5.
  for (const char* token : {"a\tb", "a\x01b", "caf\xc3\xa9", "a\x7f"}) {
    EmulatorSource source(endpointOf(fake, token), options(false));
    const auto error = source.run(sink_);
    ASSERT_TRUE(error) << token;
    EXPECT_EQ(error->description,
              "Error Domain=lumend Code=5 \"the access token holds characters a request header "
              "cannot carry\"");
  }
  // Every refusal happens before any call is made.
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(sink_.frames().empty());

  // Spaces and every other printable character are fine.
  script.token = "a b~!";
  FakeEmulator accepting(script);
  EmulatorSource source(endpointOf(accepting, "a b~!"), options(false));
  EXPECT_EQ(source.run(sink_), std::nullopt);
}

// The host and port name a TCP endpoint and nothing else: a port past 16 bits must not wrap
// round to another port, and a host spelled like one of the library's address schemes must
// not reach a Unix socket.
TEST_F(EmulatorSourceTest, EndpointIsOnlyEverAHostAndTcpPort) {
  FakeScript script;
  script.screenWidth = 8;
  script.screenHeight = 8;
  script.frames = {FakeFrame::inBandFrame(8, 8, pixels(8, 8, 1))};
  {
    FakeEmulator fake(script);
    // Each port equals the fake's port modulo 65536, so a 16-bit truncation would reach the fake;
    // instead the run fails with Code=6 and no call is made.
    for (const int64_t port : {int64_t{fake.port()} + 65536, int64_t{fake.port()} - 65536}) {
      EmulatorSource source(Endpoint{"127.0.0.1", port, std::nullopt}, options(false));
      const auto error = source.run(sink_);
      ASSERT_TRUE(error) << port;
      EXPECT_EQ(error->description, "Error Domain=lumend Code=6 \"port " + std::to_string(port) +
                                        " is outside 0 to 65535\"");
    }
    EXPECT_TRUE(fake.calls().empty());
  }

  const int64_t name = ::getpid();
  // The fake listens on an abstract Unix socket whose name is the same number the source is given
  // as a port.
  script.listenAddress = "unix-abstract:" + std::to_string(name);
  FakeEmulator onUnixSocket(script);
  EmulatorSource source(Endpoint{"unix-abstract", name, std::nullopt}, options(false));
  // An error is returned, and the fake on the Unix socket receives no call.
  EXPECT_TRUE(source.run(sink_));
  EXPECT_TRUE(onUnixSocket.calls().empty());
  EXPECT_TRUE(sink_.frames().empty());
}

// An in-band frame's memory is its message's, the frame's for good: the encoder may keep it
// instead of copying it. The shared frame file is rewritten in place and comes without.
TEST_F(EmulatorSourceTest, InBandFramesHandTheirMessagesBytesOver) {
  FakeScript script;
  script.screenWidth = 64;
  script.screenHeight = 48;
  const Bytes first = pixels(64, 48, 1), second = pixels(64, 48, 2);
  script.frames = {FakeFrame::inBandFrame(64, 48, first), FakeFrame::inBandFrame(64, 48, second)};
  FakeEmulator fake(script);
  EmulatorSource source(endpointOf(fake), options(false));

  ASSERT_EQ(source.run(sink_), std::nullopt);

  const auto frames = sink_.frames();
  ASSERT_EQ(frames.size(), 2u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const SourceFrame& frame = frames[i].frame;
    // copy owns the message's bytes and base points at them, so the encoder may keep the pointer
    // after the source moves on.
    ASSERT_NE(frame.copy, nullptr);
    EXPECT_EQ(frame.copy.get(), frame.base);
    EXPECT_FALSE(frame.persistent);
    // Still the frame's after the source has moved on and ended.
    const Bytes& want = i == 0 ? first : second;
    // Read after run has returned: the bytes belong to the frame, not to the source.
    EXPECT_EQ(Bytes(frame.copy.get(), frame.copy.get() + want.size()), want);
  }
}

TEST_F(EmulatorSourceTest, MappedFramesComeWithoutACopy) {
  FakeScript script;
  script.screenWidth = 32;
  script.screenHeight = 16;
  script.frames = {FakeFrame::mappedFrame(32, 16, pixels(32, 16, 3))};
  FakeEmulator fake(script);
  EmulatorSource source(endpointOf(fake), options(true));

  ASSERT_EQ(source.run(sink_), std::nullopt);

  const auto frames = sink_.frames();
  ASSERT_EQ(frames.size(), 1u);
  // A mapped frame points into the shared file, so copy is null and the frame is marked
  // persistent.
  EXPECT_TRUE(frames[0].frame.persistent);
  EXPECT_EQ(frames[0].frame.copy, nullptr);
}

}  // namespace
}  // namespace lumend

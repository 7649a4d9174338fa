// What the emulator source hands over with its frames: an in-band frame's memory is the
// message's, the frame's for good, so the encoder may keep it instead of copying it; the
// shared frame file is rewritten in place and comes without.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/emulator_source.h"
#include "tests/fake_emulator.h"
#include "tests/recording_sink.h"
#include "tests/temp_folder.h"

namespace lumend {
namespace {

using testing::Bytes;
using testing::FakeEmulator;
using testing::FakeFrame;
using testing::FakeScript;
using testing::RecordingSink;
using testing::ScopedEnv;
using testing::TempFolder;

Bytes pixels(uint32_t width, uint32_t height, uint8_t seed) {
  Bytes out(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 5 + seed);
  return out;
}

TEST(EmulatorFrames, InBandFramesHandTheirMessagesBytesOver) {
  FakeScript script;
  script.screenWidth = 64;
  script.screenHeight = 48;
  const Bytes first = pixels(64, 48, 1), second = pixels(64, 48, 2);
  script.frames = {FakeFrame::inBandFrame(64, 48, first), FakeFrame::inBandFrame(64, 48, second)};
  FakeEmulator fake(script);
  EmulatorOptions options;
  options.mmap = false;
  options.log = [](const std::string&) {};
  EmulatorSource source(Endpoint{"127.0.0.1", fake.port(), std::nullopt}, options);
  RecordingSink sink;

  ASSERT_EQ(source.run(sink), std::nullopt);

  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 2u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const SourceFrame& frame = frames[i].frame;
    ASSERT_NE(frame.copy, nullptr);
    EXPECT_EQ(frame.copy.get(), frame.base);
    EXPECT_FALSE(frame.persistent);
    // Still the frame's after the source has moved on and ended.
    const Bytes& want = i == 0 ? first : second;
    EXPECT_EQ(Bytes(frame.copy.get(), frame.copy.get() + want.size()), want);
  }
}

TEST(EmulatorFrames, MappedFramesComeWithoutACopy) {
  TempFolder tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  FakeScript script;
  script.screenWidth = 32;
  script.screenHeight = 16;
  script.frames = {FakeFrame::mappedFrame(32, 16, pixels(32, 16, 3))};
  FakeEmulator fake(script);
  EmulatorOptions options;
  options.mmap = true;
  options.log = [](const std::string&) {};
  EmulatorSource source(Endpoint{"127.0.0.1", fake.port(), std::nullopt}, options);
  RecordingSink sink;

  ASSERT_EQ(source.run(sink), std::nullopt);

  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].frame.persistent);
  EXPECT_EQ(frames[0].frame.copy, nullptr);
}

}  // namespace
}  // namespace lumend

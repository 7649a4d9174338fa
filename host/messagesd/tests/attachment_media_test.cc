/*
 * Tests AttachmentReader's media handling on files that ffmpeg generates in a temporary directory:
 * reading durations, taking one frame from a video, turning that frame, giving back decoder
 * address space, and choosing an audio transcript. clockVideo encodes time as brightness, so the
 * average of the returned frame shows when it was taken. picture decodes the base64 image that a
 * result carries. FakeTranscriber returns fixed answers and records its calls, so tests can check
 * whether the speech engine was asked and with what timeout.
 */
#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "attachments/attachment_reader.h"
#include "base/base64.h"
#include "base/safe_file.h"
#include "decoder/confinement.h"
#include "decoder/decoder_run.h"
#include "decoder/decoders.h"
#include "decoder/sandbox.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/patience.h"

namespace messagesd {
namespace {

using testing_support::runFfmpeg;
using testing_support::TempDir;
using testing_support::wavHeader;

// Answers as told and records what it was asked.
class FakeTranscriber : public AudioTranscriber {
 public:
  // access() always returns the given access string, and every transcribe call returns the given
  // text; nullopt stands for an engine that found nothing.
  FakeTranscriber(std::string access, std::optional<std::string> text)
      : access_(std::move(access)), text_(std::move(text)) {}
  std::string access() override { return access_; }
  std::optional<std::string> transcribe(const std::string& path, std::chrono::duration<double> timeout) override {
    // The lock serializes appends, so concurrent transcribe calls cannot race on the vector.
    std::lock_guard<std::mutex> hold(lock_);
    calls.push_back({path, timeout.count()});
    return text_;
  }
  struct Call {
    std::string path;
    double timeoutSeconds;
  };
  // Public so tests can read it directly after read() returns; reads take no lock.
  std::vector<Call> calls;

 private:
  std::mutex lock_;
  std::string access_;
  std::optional<std::string> text_;
};

// Builds a minimal reference; the default name has no extension, so only the explicit kind says
// what the file is.
AttachmentRef clipRef(const std::string& path, const std::string& kind, const std::string& name = "clip") {
  AttachmentRef r;
  r.path = path;
  r.name = name;
  r.kind = kind;
  return r;
}

// A video whose brightness tells the time: luma = 100 × seconds.
std::string clockVideo(const TempDir& dir, const std::string& name, double seconds) {
  const std::string path = dir.file(name);
  // geq sets luma to 100 × T, clipped to 255, so a frame at 0.6 s has luma 60; at 10 frames per
  // second, frames are 0.1 s apart.
  EXPECT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x48:r=10:d=" + std::to_string(seconds), "-vf",
                         "geq=lum='clip(T*100,0,255)':cb=128:cr=128", "-c:v", "mpeg4", "-q:v", "2", path}));
  return path;
}

std::string sineWav(const TempDir& dir, double seconds) {
  const std::string path = dir.file("tone.wav");
  // Unsigned 8-bit PCM from a single-channel sine source at 8000 Hz is 8000 data bytes a second,
  // the rate the sparse WAV below relies on.
  EXPECT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=" + std::to_string(seconds),
                         "-c:a", "pcm_u8", path}));
  return path;
}

vips::VImage picture(const nlohmann::json& object) {
  const std::string bytes = *base64Decode(object["data"].get<std::string>());
  // new_from_buffer reads from the string's memory, so copy_memory gives the image its own pixels
  // before the string goes away.
  return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

TEST(MediaSecondsTest, DurationIsRoundedToATenthAndAbsentWhenUnreadable) {
  TempDir dir;
  // 2.54 s rounds to 2.5. The later cases show that junk, a missing file and a WAV with no samples
  // all give nullopt, not zero.
  EXPECT_EQ(AttachmentReader::seconds(sineWav(dir, 2.54)), 2.5);
  EXPECT_EQ(AttachmentReader::seconds(clockVideo(dir, "v.mp4", 1.2)), 1.2);
  EXPECT_EQ(AttachmentReader::seconds(dir.write("junk.mp4", "definitely not a movie")), std::nullopt);
  EXPECT_EQ(AttachmentReader::seconds(dir.file("missing.mp4")), std::nullopt);
  EXPECT_EQ(AttachmentReader::seconds(dir.write("empty.wav", wavHeader(0))), std::nullopt);
}

// Both files are valid lists that point at a real clip, so nullopt here means seconds did not
// follow the reference, not that the clip was unreadable.
TEST(MediaSecondsTest, PlaylistsThatPullInOtherFilesAreNotOpened) {
  TempDir dir;
  const std::string clip = clockVideo(dir, "inner.mp4", 1.0);
  EXPECT_EQ(AttachmentReader::seconds(dir.write("list.mp4", "ffconcat version 1.0\nfile '" + clip + "'\n")),
            std::nullopt);
  EXPECT_EQ(AttachmentReader::seconds(dir.write("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + clip + "\n#EXT-X-ENDLIST\n")),
            std::nullopt);
}

struct FrameCase {
  const char* label;
  double seconds;   // length of the clip; 0 for a stream without a readable duration
  double expectAt;  // time of the frame, told by its brightness
};

// The frame is taken at min(length / 2, 1 s): 10 s gives 1.0 and 1.2 s gives 0.6. Expected
// averages are (100 − 16) × 255 / 219 ≈ 97.8 and (60 − 16) × 255 / 219 ≈ 51.2.
TEST(VideoReadTest, FrameIsTakenHalfwayButNoLaterThanOneSecond) {
  TempDir dir;
  for (const FrameCase& c : {FrameCase{"ten seconds", 10, 1.0}, FrameCase{"1.2 seconds", 1.2, 0.6}}) {
    const std::string path = clockVideo(dir, std::string(c.label) + ".mp4", c.seconds);
    // No transcriber is needed for video, so none is passed.
    const nlohmann::json r = AttachmentReader(nullptr).read(clipRef(path, "video"), std::nullopt);
    EXPECT_EQ(r["seconds"], c.seconds) << c.label;
    EXPECT_EQ(r["note"], "One frame from the video (no sound).");
    ASSERT_EQ(r["images"].size(), 1u) << c.label;
    EXPECT_EQ(r["images"][0]["mediaType"], "image/jpeg");
    EXPECT_FALSE(r["images"][0].contains("page"));
    // Luma 100 × t in studio range reads back as about (100t − 16) × 255 / 219.
    EXPECT_NEAR(picture(r["images"][0]).avg(), (100 * c.expectAt - 16) * 255 / 219, 8) << c.label;
  }
}

// Bytes of address space the process `pid` holds (VmSize); -1 when it cannot be read.
int64_t addressSpace(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoll(line.substr(7)) * 1024;
  return -1;
}

// A decoder has 1 GiB of address space for all it reads: what a video's frames took comes back
// once the frame is out, or the decoder ends, so that the photo read next has the whole limit but
// what its heap may keep free (a live block freed last can hold the holes below it), and a little
// the video's libraries keep.
TEST(VideoReadTest, ADecoderGetsBackTheAddressSpaceAVideoFrameTook) {
  if (!memoryLimitEnforced()) GTEST_SKIP() << "a sanitizer's allocator holds freed memory back";
  TempDir dir;
  const std::string clip = dir.file("4k.mp4");
  // A one-second 4K H.264 clip makes the frame decode claim a large share of the 1 GiB limit.
  ASSERT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=3840x2160:rate=30", "-t", "1", "-c:v", "libx264",
                         "-pix_fmt", "yuv420p", clip}));
  const std::string photo = dir.file("photo.jpg");
  vips::VImage::black(400, 300, vips::VImage::option()->set("bands", 3)).write_to_file(photo.c_str());
  // Under the filter alone, so the pool's process is the decoder itself, whose size is read.
  auto pool = std::make_shared<DecoderPool>(DecoderPool::Options{
      .program = ZELK_MESSAGES_DECODER, .size = 1, .confinement = Confinement::filterOnly("its size is read")});
  Decoders decoders(pool);
  const auto patient = [] { return std::chrono::minutes(10); };
  // The allowance is what the heap may keep free plus 16 MiB for the video's libraries.
  constexpr int64_t kKept = kMostFreeHeldBytes + (16 << 20);
  auto open = [](const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); };
  // libvips starts its threads with its first picture, and keeps them.
  ASSERT_TRUE(decoders.image(open(photo).get(), AttachmentCaps::totalImageBytes, ImageFormats::all(), patient()));
  // The baseline is taken after the first photo, so libvips's thread stacks are already counted.
  const std::vector<pid_t> decoder = pool->running();
  ASSERT_EQ(decoder.size(), 1u);
  const int64_t before = addressSpace(decoder[0]);
  ASSERT_TRUE(decoders.videoFrame(open(clip).get(), 0.5, AttachmentCaps::totalImageBytes, patient()));
  // Passes once the decoder has been replaced (it ended) or its size has come back within the
  // allowance.
  EXPECT_TRUE(testing::waitUntil([&] {
    return pool->running() != decoder || addressSpace(decoder[0]) - before < kKept;
  }));
  ASSERT_TRUE(decoders.image(open(photo).get(), AttachmentCaps::totalImageBytes, ImageFormats::all(), patient()));
  const std::vector<pid_t> next = pool->running();
  ASSERT_EQ(next.size(), 1u);
  // Measured on whichever process is running now; if the decoder was replaced, a fresh process is
  // compared with the old baseline.
  const int64_t after = addressSpace(next[0]);
  EXPECT_LT(after - before, kKept) << before << " then " << after;
}

TEST(VideoReadTest, StreamWithoutDurationGivesItsFirstFrame) {
  TempDir dir;
  const std::string path = dir.file("raw.m4v");
  ASSERT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x48:r=10:d=2", "-vf",
                         "geq=lum='clip(16+T*100,0,255)':cb=128:cr=128", "-c:v", "mpeg4", "-q:v", "2", "-f", "m4v", path}));
  const nlohmann::json r = AttachmentReader(nullptr).read(clipRef(path, "video"), std::nullopt);
  EXPECT_FALSE(r.contains("seconds"));
  ASSERT_EQ(r["images"].size(), 1u);
  EXPECT_NEAR(picture(r["images"][0]).avg(), 0, 8);
}

TEST(VideoReadTest, FrameIsTurnedAsTheDisplayMatrixSays) {
  TempDir dir;
  const std::string plain = dir.file("plain.mp4"), turned = dir.file("turned.mp4"), reference = dir.file("ref.png");
  // Red with a blue corner, so each quarter turn looks different.
  ASSERT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=10:d=2", "-vf",
                         "drawbox=x=0:y=0:w=24:h=16:color=blue:t=fill", "-c:v", "mpeg4", "-q:v", "2", plain}));
  // Stream copy adds only rotation metadata; the pixels stay 64×48, so a 48×64 result proves the
  // reader applied the turn.
  ASSERT_TRUE(runFfmpeg({"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90", turned}));
  // The ffmpeg program's own turned picture is the reference.
  ASSERT_TRUE(runFfmpeg({"-ss", "1", "-i", turned, "-frames:v", "1", reference}));
  const vips::VImage want = vips::VImage::new_from_file(reference.c_str()).copy_memory();
  int64_t budget = AttachmentCaps::totalImageBytes;
  const auto frame = AttachmentReader::videoFrame(turned, 1.0, budget);
  ASSERT_TRUE(frame);
  const vips::VImage got = picture(*frame);
  ASSERT_EQ(got.width(), 48);
  ASSERT_EQ(got.height(), 64);
  ASSERT_EQ(want.width(), 48);
  // extract_band takes the first three bands of ffmpeg's PNG to match the frame, and a mean
  // difference under 20 leaves room for lossy encoding.
  EXPECT_LT((got - want.extract_band(0, vips::VImage::option()->set("n", 3))).abs().avg(), 20);
}

TEST(VideoReadTest, VideoWithoutAPictureKeepsItsNote) {
  TempDir dir;
  // A WAV labelled as video: its duration is read, no picture is found, and the video note still
  // appears.
  const nlohmann::json r = AttachmentReader(nullptr).read(clipRef(sineWav(dir, 1.0), "video"), std::nullopt);
  EXPECT_EQ(r["seconds"], 1.0);
  EXPECT_FALSE(r.contains("images"));
  EXPECT_EQ(r["note"], "One frame from the video (no sound).");
}

// A transcript from Messages wins: the engine is never called and no note is added.
TEST(AudioReadTest, MessagesTranscriptComesFirst) {
  TempDir dir;
  auto speech = std::make_shared<FakeTranscriber>("authorized", "from the engine");
  AttachmentRef r = clipRef(sineWav(dir, 2.0), "audio", "Audio Message.caf");
  r.transcript = "from Messages";
  const nlohmann::json result = AttachmentReader(speech).read(r, std::nullopt);
  EXPECT_EQ(result["seconds"], 2.0);
  EXPECT_EQ(result["transcript"], "from Messages");
  EXPECT_EQ(result["transcriptSource"], "messages");
  EXPECT_FALSE(result.contains("note"));
  EXPECT_TRUE(speech->calls.empty());
}

TEST(AudioReadTest, OnDeviceTranscriptIsAskedWithNinetySecondsAndCut) {
  TempDir dir;
  std::string longText;
  // Each unit is three bytes that form one character; 41000 units are cut to 40000 × 3 bytes, so
  // no unit is split.
  for (int i = 0; i < 41000; ++i) longText += "e\xCC\x81";  // é as two code points, one character
  auto speech = std::make_shared<FakeTranscriber>("authorized", longText);
  const nlohmann::json result = AttachmentReader(speech).read(clipRef(sineWav(dir, 2.0), "audio"), std::nullopt);
  EXPECT_EQ(result["transcriptSource"], "on-device");
  EXPECT_EQ(result["transcript"].get<std::string>().size(), 40000u * 3);
  ASSERT_EQ(speech->calls.size(), 1u);
  // The engine is asked once, with a 90-second timeout.
  EXPECT_EQ(speech->calls[0].timeoutSeconds, 90);
  EXPECT_FALSE(result.contains("note"));
}

// A missing duration does not stop transcription: the result has text but no seconds.
TEST(AudioReadTest, AudioWithoutReadableDurationIsStillTranscribed) {
  TempDir dir;
  auto speech = std::make_shared<FakeTranscriber>("authorized", "hello");
  const nlohmann::json result = AttachmentReader(speech).read(clipRef(dir.write("a.caf", "garbage"), "audio"), std::nullopt);
  EXPECT_FALSE(result.contains("seconds"));
  EXPECT_EQ(result["transcript"], "hello");
}

struct NoteCase {
  const char* label;
  std::string access;
  std::optional<std::string> engineText;
  double seconds;
  bool engineAsked;
  std::string note;
};

TEST(AudioReadTest, NotesWhenNoTranscriptComes) {
  const std::string cannot = "No transcript: on-device speech recognition couldn't transcribe it.";
  const std::string notAllowed =
      "No transcript: Messages didn't make one and Speech Recognition isn't allowed for Zelk Messages (speech: ";
  TempDir dir;
  // A sparse WAV of 700 seconds of silence: long, yet no disk space.
  const std::string longWav = dir.write("long.wav", wavHeader(700));
  // Extends the file to a 44-byte header plus 700 s × 8000 bytes/s without writing data, so the
  // blocks stay unallocated.
  ASSERT_EQ(::truncate(longWav.c_str(), 44 + 700 * 8000), 0);
  const std::string shortWav = sineWav(dir, 1.0);
  // Rows: the 700-second file never reaches the engine, an engine that returns nothing gets the
  // "couldn't" note, and denied access puts the access string in parentheses.
  for (const NoteCase& c : {NoteCase{"too long", "authorized", "words", 700, false, cannot},
                            NoteCase{"engine found nothing", "authorized", std::nullopt, 1, true, cannot},
                            NoteCase{"denied", "denied", "words", 1, false, notAllowed + "denied)."}}) {
    auto speech = std::make_shared<FakeTranscriber>(c.access, c.engineText);
    const nlohmann::json r = AttachmentReader(speech).read(clipRef(c.seconds > 600 ? longWav : shortWav, "audio"), std::nullopt);
    EXPECT_EQ(r["seconds"], c.seconds) << c.label;
    EXPECT_EQ(r["note"], c.note) << c.label;
    EXPECT_FALSE(r.contains("transcript")) << c.label;
    EXPECT_EQ(speech->calls.size(), c.engineAsked ? 1u : 0u) << c.label;
  }
  // A NoTranscriber reports its access as "unavailable", which the note quotes.
  const nlohmann::json none =
      AttachmentReader(std::make_shared<NoTranscriber>()).read(clipRef(shortWav, "audio"), std::nullopt);
  EXPECT_EQ(none["note"], notAllowed + "unavailable).");
}

}  // namespace
}  // namespace messagesd

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "core/stripe_encoder.h"
#include "platform/compression_session.h"
#include "tests/support/decoder.h"
#include "tests/support/gated_backend.h"

// libx265 keeps some of each encoder's filter buffers after the encoder is closed; that is
// the library's, not ours, and would otherwise fail every leak-checked run of these tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace lumend {
namespace {

// Collects what a session hands out, with the thread it came on.
struct Collector {
  std::mutex lock;
  std::vector<EncodedSample> samples;
  std::vector<int32_t> failures;
  std::vector<std::thread::id> threads;

  SessionOutput output() {
    return [this](int32_t status, const EncodedSample* sample) {
      std::lock_guard<std::mutex> guard(lock);
      threads.push_back(std::this_thread::get_id());
      if (status != SessionStatus::ok || !sample) {
        failures.push_back(status);
      } else {
        samples.push_back(*sample);
      }
    };
  }
};

std::unique_ptr<CompressionSession> makeSession(Codec codec, int w, int h, Collector& out,
                                                int64_t bitRate = 1000000,
                                                bool lowLatency = false) {
  SessionResult made = softwareSessionFactory().create({codec, w, h, lowLatency}, out.output());
  if (made.status != SessionStatus::ok || !made.session) return nullptr;
  made.session->setProperty(SessionProperty::averageBitRate, bitRate);
  made.session->setProperty(SessionProperty::expectedFrameRate, int64_t{60});
  if (made.session->prepare() != SessionStatus::ok) return nullptr;
  return std::move(made.session);
}

// A smooth gradient with a moving bright square: compresses well, changes every frame.
void paint(PixelBuffer& b, int frame) {
  for (int y = 0; y < b.height(); ++y) {
    uint8_t* row = b.data() + y * b.rowBytes();
    for (int x = 0; x < b.width(); ++x) {
      const bool square = (x - frame * 3) % 40 >= 0 && (x - frame * 3) % 40 < 12 && y % 40 < 12;
      row[4 * x + 0] = square ? 240 : static_cast<uint8_t>(x * 255 / std::max(1, b.width()));
      row[4 * x + 1] = square ? 240 : static_cast<uint8_t>(y * 255 / std::max(1, b.height()));
      row[4 * x + 2] = square ? 30 : 128;
      row[4 * x + 3] = 255;
    }
  }
}

void paintNoise(PixelBuffer& b, std::mt19937& random) {
  for (int y = 0; y < b.height(); ++y) {
    uint8_t* row = b.data() + y * b.rowBytes();
    for (int x = 0; x < b.width() * 4; ++x) row[x] = static_cast<uint8_t>(random());
  }
}

int nalType(Codec codec, uint8_t first) {
  return codec == Codec::h264 ? (first & 0x1f) : ((first >> 1) & 0x3f);
}

// The NAL unit types of a length-prefixed sample; fails on a malformed one.
std::vector<int> sampleNalTypes(Codec codec, const std::vector<uint8_t>& data) {
  std::vector<int> types;
  size_t pos = 0;
  while (pos < data.size()) {
    EXPECT_GE(data.size() - pos, 5u);
    if (data.size() - pos < 5) break;
    const uint32_t n = (uint32_t{data[pos]} << 24) | (uint32_t{data[pos + 1]} << 16) |
                       (uint32_t{data[pos + 2]} << 8) | data[pos + 3];
    EXPECT_LE(n, data.size() - pos - 4);
    if (n > data.size() - pos - 4 || n == 0) break;
    types.push_back(nalType(codec, data[pos + 4]));
    pos += 4 + n;
  }
  return types;
}

struct SizeCase {
  Codec codec;
  int width, height;
};

class SessionSizeTest : public ::testing::TestWithParam<SizeCase> {};

// Every size the stripe layout and the scales can ask for encodes, off the caller's thread,
// as length-prefixed slices with the parameter sets beside them, and decodes at its size.
TEST_P(SessionSizeTest, EncodesSyncThenDeltaPicturesThatDecode) {
  const SizeCase c = GetParam();
  Collector out;
  auto session = makeSession(c.codec, c.width, c.height, out);
  ASSERT_NE(session, nullptr);
  auto pool = session->pixelBufferPool();
  for (int i = 0; i < 3; ++i) {
    auto buffer = pool->take();
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->width(), c.width);
    ASSERT_EQ(buffer->height(), c.height);
    paint(*buffer, i);
    ASSERT_EQ(session->encode(buffer, 1000 + i, i == 0), SessionStatus::ok);
  }
  ASSERT_EQ(session->completeFrames(), SessionStatus::ok);

  std::lock_guard<std::mutex> guard(out.lock);
  ASSERT_TRUE(out.failures.empty());
  ASSERT_EQ(out.samples.size(), 3u);
  for (std::thread::id t : out.threads) EXPECT_NE(t, std::this_thread::get_id());

  const auto& first = out.samples[0];
  EXPECT_FALSE(first.notSync);
  std::vector<int> setTypes;
  for (const auto& set : first.parameterSets) setTypes.push_back(nalType(c.codec, set[0]));
  const std::vector<int> wanted =
      c.codec == Codec::h264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
  EXPECT_EQ(setTypes, wanted);
  testing::AnnexBDecoder decoder(c.codec);
  for (size_t i = 0; i < out.samples.size(); ++i) {
    const auto& s = out.samples[i];
    EXPECT_EQ(s.ptsUs, static_cast<int64_t>(1000 + i));
    EXPECT_EQ(s.notSync, i != 0);
    const std::vector<int> types = sampleNalTypes(c.codec, s.data);
    ASSERT_FALSE(types.empty());
    for (int type : types) {
      // Slices only: no parameter sets, delimiters or SEI inside a picture.
      if (c.codec == Codec::h264) {
        EXPECT_TRUE(type == 1 || type == 5) << "NAL type " << type;
      } else {
        EXPECT_LT(type, 32) << "NAL type " << type;
      }
    }
    const auto pictures = decoder.decode(annexB(s).payload);
    ASSERT_TRUE(pictures.has_value());
    for (const auto& p : *pictures) {
      EXPECT_EQ(p.width, c.width);
      EXPECT_EQ(p.height, c.height);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SessionSizeTest,
    ::testing::Values(SizeCase{Codec::h264, 16, 16}, SizeCase{Codec::hevc, 16, 16},
                      SizeCase{Codec::h264, 64, 128}, SizeCase{Codec::hevc, 64, 128},
                      SizeCase{Codec::hevc, 136, 16}, SizeCase{Codec::hevc, 40, 34},
                      SizeCase{Codec::h264, 136, 72}, SizeCase{Codec::hevc, 136, 72},
                      SizeCase{Codec::h264, 1080, 592}, SizeCase{Codec::hevc, 540, 296}),
    [](const auto& info) {
      return std::string(codecText(info.param.codec)) + "_" + std::to_string(info.param.width) +
             "x" + std::to_string(info.param.height);
    });

// A size the encoder cannot take is refused with a non-zero status when the session is made
// or prepared, never later.
TEST(Session, RefusesSizesTheEncoderCannotTake) {
  const SizeCase refused[] = {{Codec::h264, 17, 16}, {Codec::h264, 64, 15},
                              {Codec::hevc, 64, 4},  {Codec::hevc, 14, 16},
                              {Codec::h264, 0, 0},   {Codec::hevc, 20000, 64}};
  for (const SizeCase& c : refused) {
    Collector out;
    SessionResult made =
        softwareSessionFactory().create({c.codec, c.width, c.height, false}, out.output());
    int32_t status = made.status;
    if (status == SessionStatus::ok) status = made.session->prepare();
    EXPECT_NE(status, SessionStatus::ok) << codecText(c.codec) << " " << c.width << "x" << c.height;
  }
}

TEST(Session, AnswersNotSupportedForKeysWithoutMeaning) {
  Collector out;
  SessionResult made = softwareSessionFactory().create({Codec::h264, 64, 64, false}, out.output());
  ASSERT_EQ(made.status, SessionStatus::ok);
  CompressionSession& s = *made.session;
  EXPECT_EQ(s.setProperty("NoSuchKey", true), SessionStatus::propertyNotSupported);
  EXPECT_EQ(s.setProperty(SessionProperty::allowFrameReordering, true),
            SessionStatus::propertyNotSupported);
  EXPECT_EQ(s.setProperty(SessionProperty::allowFrameReordering, false), SessionStatus::ok);
  EXPECT_EQ(s.setProperty(SessionProperty::maxFrameDelayCount, int64_t{2}),
            SessionStatus::propertyNotSupported);
  EXPECT_EQ(s.setProperty(SessionProperty::profileLevel, kProfileHevcMainAuto),
            SessionStatus::propertyNotSupported);
  EXPECT_EQ(s.setProperty(SessionProperty::profileLevel, kProfileH264HighAuto), SessionStatus::ok);
  EXPECT_EQ(s.setProperty(SessionProperty::averageBitRate, int64_t{-5}),
            SessionStatus::invalidParameter);
  EXPECT_EQ(s.setProperty(SessionProperty::maxAllowedFrameQP, int64_t{60}),
            SessionStatus::invalidParameter);
  EXPECT_EQ(s.setProperty(SessionProperty::maxAllowedFrameQP, int64_t{51}), SessionStatus::ok);
  ASSERT_EQ(s.prepare(), SessionStatus::ok);
  // Settled when the encoder opened.
  EXPECT_EQ(s.setProperty(SessionProperty::expectedFrameRate, int64_t{30}),
            SessionStatus::propertyNotSupported);
}

class SessionCodecTest : public ::testing::TestWithParam<Codec> {};

// A buffer of `session`'s pool; when all are out, the session finishes its pictures first.
std::shared_ptr<PixelBuffer> takeBuffer(CompressionSession& session) {
  if (auto buffer = session.pixelBufferPool()->take()) return buffer;
  session.completeFrames();
  return session.pixelBufferPool()->take();
}

TEST_P(SessionCodecTest, ForcedKeyFrameMidStreamIsSync) {
  Collector out;
  auto session = makeSession(GetParam(), 64, 64, out);
  ASSERT_NE(session, nullptr);
  for (int i = 0; i < 5; ++i) {
    auto buffer = takeBuffer(*session);
    ASSERT_NE(buffer, nullptr);
    paint(*buffer, i);
    session->encode(buffer, i, i == 0 || i == 3);
  }
  session->completeFrames();
  std::lock_guard<std::mutex> guard(out.lock);
  ASSERT_EQ(out.samples.size(), 5u);
  std::vector<bool> sync;
  for (const auto& s : out.samples) sync.push_back(!s.notSync);
  EXPECT_EQ(sync, (std::vector<bool>{true, false, false, true, false}));
}

// Sizes of pictures encoded from noise before and after a change of the limits.
std::vector<size_t> noiseSizes(Codec codec, bool lowLatency, int64_t bitRate, int frames,
                               const std::function<void(CompressionSession&, int)>& before) {
  Collector out;
  auto session = makeSession(codec, 128, 64, out, bitRate, lowLatency);
  EXPECT_NE(session, nullptr);
  if (!session) return {};
  std::mt19937 random(7);
  for (int i = 0; i < frames; ++i) {
    before(*session, i);
    auto buffer = session->pixelBufferPool()->take();
    paintNoise(*buffer, random);
    session->encode(buffer, i, i == 0);
    session->completeFrames();  // one at a time, so a change lands between two pictures
  }
  std::lock_guard<std::mutex> guard(out.lock);
  std::vector<size_t> sizes;
  for (const auto& s : out.samples) sizes.push_back(s.data.size());
  return sizes;
}

TEST_P(SessionCodecTest, QpCapAppliesAtRunTime) {
  // At 100 kbit/s noise is coded coarsely; a cap of 20 makes the next picture much larger.
  const auto sizes = noiseSizes(GetParam(), false, 100000, 10, [](CompressionSession& s, int i) {
    if (i == 8) s.setProperty(SessionProperty::maxAllowedFrameQP, int64_t{20});
  });
  ASSERT_EQ(sizes.size(), 10u);
  EXPECT_GT(sizes[8], 3 * sizes[7]);
}

TEST_P(SessionCodecTest, BitRateChangesAtRunTime) {
  const auto sizes = noiseSizes(GetParam(), false, 100000, 24, [](CompressionSession& s, int i) {
    if (i == 12) s.setProperty(SessionProperty::averageBitRate, int64_t{8000000});
  });
  ASSERT_EQ(sizes.size(), 24u);
  EXPECT_GT(sizes[23], 3 * sizes[11]);
}

TEST_P(SessionCodecTest, LowLatencyRateControlKeepsPicturesNearOneFrameOfBits) {
  const int64_t bitRate = 600000;  // 1250 bytes a frame at 60 fps
  const auto small = noiseSizes(GetParam(), true, bitRate, 10, [](CompressionSession&, int) {});
  const auto usual = noiseSizes(GetParam(), false, bitRate, 10, [](CompressionSession&, int) {});
  ASSERT_EQ(small.size(), 10u);
  ASSERT_EQ(usual.size(), 10u);
  const size_t frameBytes = bitRate / 8 / 60;
  for (size_t i = 1; i < small.size(); ++i) EXPECT_LT(small[i], 3 * frameBytes) << i;
  EXPECT_LT(small[0], usual[0]);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SessionCodecTest, ::testing::Values(Codec::h264, Codec::hevc),
                         [](const auto& info) { return std::string(codecText(info.param)); });

// An encoder that falls behind holds on to what it was given, and no more: the pool says no
// once all its buffers wait in the session, and yes again as each picture comes out.
TEST_P(SessionCodecTest, SessionHoldsAtMostItsBuffersWhileTheEncoderIsBehind) {
  auto gate = std::make_shared<testing::Gate>();
  auto sessions = testing::gatedSessionFactory(gate);
  Collector out;
  SessionResult made = sessions->create({GetParam(), 64, 64, false}, out.output());
  ASSERT_EQ(made.status, SessionStatus::ok);
  CompressionSession& session = *made.session;
  testing::OpenOnExit opener{*gate};
  gate->close();
  auto pool = session.pixelBufferPool();
  for (int i = 0; i < kPixelBuffersPerSession; ++i) {
    auto buffer = pool->take();
    ASSERT_NE(buffer, nullptr) << i;
    paint(*buffer, i);
    ASSERT_EQ(session.encode(std::move(buffer), i, i == 0), SessionStatus::ok);
  }
  EXPECT_EQ(pool->take(), nullptr);
  EXPECT_EQ(pool->outstanding(), kPixelBuffersPerSession);

  gate->open();
  ASSERT_EQ(session.completeFrames(), SessionStatus::ok);
  EXPECT_EQ(pool->outstanding(), 0);
  EXPECT_NE(pool->take(), nullptr);
  std::lock_guard<std::mutex> guard(out.lock);
  EXPECT_EQ(out.samples.size(), static_cast<size_t>(kPixelBuffersPerSession));
  EXPECT_TRUE(out.failures.empty());
}

TEST(PixelBufferPool, HandsOutAtMostItsCapacity) {
  auto pool = PixelBufferPool::make(32, 16, 2);
  auto a = pool->take();
  auto b = pool->take();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool->take(), nullptr);
  EXPECT_EQ(pool->outstanding(), 2);
  const uint8_t* given = a->data();
  a.reset();
  EXPECT_EQ(pool->outstanding(), 1);
  auto c = pool->take();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->data(), given);
  EXPECT_EQ(pool->take(), nullptr);
}

TEST(PixelBufferPool, ReusesBuffersGivenBack) {
  auto pool = PixelBufferPool::make(32, 16);
  const uint8_t* first;
  {
    auto a = pool->take();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rowBytes(), 128u);
    first = a->data();
  }
  auto b = pool->take();
  EXPECT_EQ(b->data(), first);
  auto c = pool->take();
  EXPECT_NE(c->data(), first);
}

TEST(PixelBufferPool, BufferOutlivesItsPool) {
  auto pool = PixelBufferPool::make(16, 16);
  auto buffer = pool->take();
  pool.reset();
  std::memset(buffer->data(), 1, buffer->rowBytes() * buffer->height());
  buffer.reset();  // freed, not given back
}

}  // namespace
}  // namespace lumend

// The pixels a striped encoder keeps of the newest in-band frame, for re-encodes and for its
// stripes' unchanged test: memory the frame's source hands over is kept as it is; other
// frames are copied, into buffers that come round again once nobody holds them.
#include <gtest/gtest.h>

#include <memory>

#include "core/striped_encoder.h"
#include "tests/support/encoder_fakes.h"
#include "tests/support/record_reader.h"
#include "tests/support/test_picture.h"

namespace lumend {
namespace {

using testing::FakeSessionFactory;
using testing::ManualClock;
using testing::ManualQueue;
using testing::RecordCapture;
using testing::TestPicture;

struct FramesFixture {
  FakeSessionFactory sessions;
  ManualClock clock;
  ManualQueue queue{clock};
  RecordCapture capture;
  std::unique_ptr<StripedEncoder> encoder;  // last: goes first

  explicit FramesFixture(int stripes) {
    encoder = std::make_unique<StripedEncoder>(EncoderConfig{}, stripes, capture.writer(),
                                               nullptr,
                                               EncoderEnvironment{&sessions, &clock, &queue});
  }
};

// Memory handed over with the frame, as the in-band source hands a message's bytes.
struct HandedOver {
  std::shared_ptr<Bytes> bytes;
  SourceFrame frame;
  HandedOver(const TestPicture& picture, uint64_t pts)
      : bytes(std::make_shared<Bytes>(picture.rgba)), frame(picture.frame(pts)) {
    frame.base = bytes->data();
    frame.copy = std::shared_ptr<const uint8_t>(bytes, bytes->data());
  }
};

// The frame's own memory is what re-encodes and the stripes read later: it is held, not
// copied, until a newer frame takes its place.
TEST(StripedFrames, MemoryHandedOverIsKeptInsteadOfCopied) {
  FramesFixture f(2);
  const TestPicture picture(64, 128, 1);
  HandedOver first(picture, 1);
  ASSERT_EQ(f.encoder->encode(first.frame), std::nullopt);
  first.frame = SourceFrame{};  // the source lets go of it
  // Held by the encoder for re-encodes and by both stripes for their rows.
  EXPECT_EQ(first.bytes.use_count(), 4);

  // A refine reads the memory handed over, where it is.
  std::fill(first.bytes->begin(), first.bytes->end(), uint8_t{0});
  f.encoder->refine(0, 1000, 0);
  const auto calls = f.sessions.sessions()[0]->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].pixels, Bytes(calls[1].pixels.size(), 0));

  HandedOver second(TestPicture(64, 128, 2), 2);
  ASSERT_EQ(f.encoder->encode(second.frame), std::nullopt);
  EXPECT_EQ(first.bytes.use_count(), 1);
}

// A frame whose memory is only lent for the call is copied, and the source may rewrite its
// buffer as soon as the call is over. While copies come round again for later frames, each
// stripe's unchanged test still compares with the rows of its own last picture, and a
// refine still shows the newest frame.
TEST(StripedFrames, LentFramesAreComparedAndReencodedFromTheirCopies) {
  FramesFixture f(2);
  const TestPicture a(64, 128, 1);
  TestPicture b = a;
  b.touchRows(70, 72, 1);  // stripe 1 only
  const TestPicture* sequence[] = {&a, &a, &b, &b, &a, &a, &b, &a};
  Bytes lent;
  uint64_t pts = 0;
  for (const TestPicture* picture : sequence) {
    lent = picture->rgba;
    SourceFrame frame = picture->frame(++pts);
    frame.base = lent.data();
    ASSERT_EQ(f.encoder->encode(frame), std::nullopt);
    std::fill(lent.begin(), lent.end(), uint8_t{0});
  }
  std::vector<std::pair<uint64_t, uint16_t>> masks;
  for (const auto& r : f.capture.records()) {
    if (r.stripe == kGroupStripe) masks.emplace_back(r.ptsUs, *testing::parseGroup(r.payload));
  }
  EXPECT_EQ(masks, (std::vector<std::pair<uint64_t, uint16_t>>{
                       {1, 0x3}, {3, 0x2}, {5, 0x2}, {7, 0x2}, {8, 0x2}}));

  for (int stripe : {0, 1}) {
    f.encoder->refine(stripe, 1000, 0);
    const auto calls = f.sessions.sessions()[stripe]->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back().pixels, calls[calls.size() - 2].pixels) << "stripe " << stripe;
  }
}

}  // namespace
}  // namespace lumend

// The rows a stripe encoder keeps of its last picture, for the unchanged test: held in the
// copy a frame comes with, copied otherwise.
#include <gtest/gtest.h>

#include <memory>

#include "core/encode_stats.h"
#include "core/stripe_encoder.h"
#include "tests/support/encoder_fakes.h"
#include "tests/support/test_picture.h"

namespace lumend {
namespace {

using Submission = StripeEncoder::Submission;
using testing::FakeSessionFactory;
using testing::ManualClock;
using testing::TestPicture;

// A frame in memory of its own that the test may rewrite once the call is over, optionally
// with a copy of the same bytes, as the striped encoder hands in-band frames on.
struct Frame {
  Bytes memory;
  std::shared_ptr<Bytes> copyBytes;
  SourceFrame frame;
  Frame(const TestPicture& picture, uint64_t pts, bool withCopy, bool bottomUp = false)
      : memory(picture.rgba) {
    const size_t row = static_cast<size_t>(picture.width) * 4;
    if (bottomUp) {
      for (int y = 0; y < picture.height; ++y) {
        std::copy_n(&picture.rgba[row * y], row, &memory[row * (picture.height - 1 - y)]);
      }
    }
    frame = SourceFrame{memory.data(), picture.width, picture.height, picture.width * 4,
                        bottomUp, pts, false};
    if (withCopy) {
      copyBytes = std::make_shared<Bytes>(memory);
      frame.copy = std::shared_ptr<const uint8_t>(copyBytes, copyBytes->data());
    }
  }
  long holders() const { return copyBytes.use_count(); }
  void scribble() { std::fill(memory.begin(), memory.end(), uint8_t{0x5A}); }
};

struct RowsFixture {
  FakeSessionFactory sessions;
  ManualClock clock;
  EncodeStats stats;
  std::shared_ptr<StripeEncoder> encoder;
  explicit RowsFixture(bool skipUnchanged = true) {
    EncoderConfig config;
    config.skipUnchanged = skipUnchanged;
    encoder = StripeEncoder::make(
        Stripe{1, 40, 150}, 48, 200, config, &stats,
        [](StripeEncoder&, uint8_t, uint64_t, std::span<const uint8_t>,
           const std::optional<StripeState>&) {},
        sessions, clock, nullptr);
  }
  Submission submit(const Frame& f) {
    return encoder->submit(f.frame, FrameParams{1000, 0, 0, false, false});
  }
};

// The stripe's rows are read in the frame's copy, which the encoder holds instead of
// copying them; an equal newer copy takes its place, so the older one can go; a frame
// without a copy has its rows copied, and the copy is let go of. Whichever way, the test
// answers as it always did, in memory running either way.
TEST(StripeRows, RowsAreHeldInTheFramesCopyInsteadOfCopied) {
  for (bool bottomUp : {false, true}) {
    SCOPED_TRACE(bottomUp ? "bottom-up" : "top-down");
    RowsFixture f;
    const TestPicture picture(48, 200, 1);
    Frame first(picture, 1, true, bottomUp);
    const long alone = first.holders();
    ASSERT_EQ(f.submit(first), Submission::submitted);
    EXPECT_EQ(first.holders(), alone + 1);
    first.scribble();  // the caller's memory is its own again once the call is over

    Frame again(picture, 2, true, bottomUp);
    EXPECT_EQ(f.submit(again), Submission::unchanged);
    EXPECT_EQ(first.holders(), alone);
    EXPECT_EQ(again.holders(), alone + 1);

    TestPicture changed = picture;
    changed.touchRows(189, 190, 3);  // the stripe's last row
    Frame without(changed, 3, false, bottomUp);
    ASSERT_EQ(f.submit(without), Submission::submitted);
    EXPECT_EQ(again.holders(), alone);
    without.scribble();
    EXPECT_EQ(f.submit(Frame(changed, 4, false, bottomUp)), Submission::unchanged);
    EXPECT_EQ(f.submit(Frame(picture, 5, true, bottomUp)), Submission::submitted);
  }
}

// Without the unchanged test nothing is kept, so no copy is held.
TEST(StripeRows, WithoutSkippingNoCopyIsHeld) {
  RowsFixture f(false);
  const Frame frame(TestPicture(48, 200, 1), 1, true);
  const long alone = frame.holders();
  ASSERT_EQ(f.submit(frame), Submission::submitted);
  EXPECT_EQ(frame.holders(), alone);
}

// A picture skipped for want of a buffer does not count as shown, so its copy is not held.
TEST(StripeRows, BusySessionHoldsNoCopyOfTheSkippedPicture) {
  RowsFixture f;
  f.sessions.sessions()[0]->holdBuffers = true;
  std::vector<Frame> frames;
  frames.reserve(kPixelBuffersPerSession);
  for (int i = 0; i < kPixelBuffersPerSession; ++i) {
    frames.emplace_back(TestPicture(48, 200, i), 1 + i, true);
  }
  for (const Frame& frame : frames) ASSERT_EQ(f.submit(frame), Submission::submitted);
  const Frame skipped(TestPicture(48, 200, 9), 10, true);
  const long alone = skipped.holders();
  EXPECT_EQ(f.submit(skipped), Submission::busy);
  EXPECT_EQ(skipped.holders(), alone);
  EXPECT_EQ(frames.back().holders(), alone + 1);
}

}  // namespace
}  // namespace lumend

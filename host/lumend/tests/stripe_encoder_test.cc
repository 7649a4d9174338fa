/*
 * Unit tests for the stripe encoder's helper functions and for StripeEncoder itself, run over fake
 * sessions and clocks. The helpers come first: scaledDim and stripeBitRate are checked against
 * tables of worked values, and annexB against length-prefixed samples. EncoderFixture then builds
 * one encoder whose output callback copies each emitted sample into `outputs`. Tests feed it
 * Picture frames through encode or submit and inspect the calls the fake session recorded. They
 * call emitAll or emitPending to make the fakes release pictures and buffers. Covered behaviour
 * includes skipping unchanged rows, forcing key frames, rate and QP properties, and the error
 * paths.
 */
#include "core/stripe_encoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "core/encode_stats.h"
#include "core/quality.h"
#include "tests/support/encoder_fakes.h"
#include "tests/support/mapped_test_file.h"

namespace lumend {
namespace {

using testing::FakeSession;
using testing::FakeSessionFactory;
using testing::ManualClock;
using testing::GuardedTestFile;

// Each case is {dimension, scale in thousandths, expected}. The expectations round the scaled size
// to an even number: 570 at 125 is 71.25, giving 72, and 101 at 500 is 50.5, giving 50. A result
// under 16 becomes 16 (20 at 125 is 2.5). At 1000 or above, the dimension comes back unchanged,
// odd or not.
TEST(ScaledDim, IsEvenAndAtLeast16BelowFullScale) {
  struct Case {
    int d, s, want;
  } cases[] = {{592, 500, 296}, {570, 125, 72}, {20, 125, 16}, {1080, 1000, 1080},
               {1081, 1000, 1081}, {1080, 1200, 1080}, {35, 1000, 35}, {1080, 500, 540},
               {2346, 125, 294}, {30, 999, 30}, {101, 500, 50}};
  for (const Case& c : cases) EXPECT_EQ(scaledDim(c.d, c.s), c.want) << c.d << " at " << c.s;
}

// The share is bitRate × rows / total, truncated: 8,000,000 × 592 / 2346 is 2,018,755.3, giving
// 2,018,755. Shares under 50,000 are raised to 50,000 (4 rows at 1,000,000 would be 1705), and so
// are zero and negative rates. A total of zero yields bitRate × rows, here 100,000,000.
TEST(StripeBitRate, IsTheStripesShareWithAFloor) {
  struct Case {
    int rows, total;
    int64_t bitRate, want;
  } cases[] = {{592, 2346, 8000000, 2018755}, {16, 2346, 8000000, 54560},
               {4, 2346, 1000000, 50000},     {2346, 2346, 8000000, 8000000},
               {100, 0, 1000000, 100000000},  {592, 2346, -5, 50000},
               {592, 2346, 0, 50000}};
  for (const Case& c : cases) {
    EXPECT_EQ(stripeBitRate(c.rows, c.total, c.bitRate), c.want) << c.rows << "/" << c.total;
  }
}

// Rates typed on the command line can be any 64-bit value; the share stays defined.
TEST(StripeBitRate, HugeRatesAreClampedNotOverflowed) {
  // INT64_MAX × 592 does not fit in 64 bits, yet the share must land between the 50,000 floor and
  // the 1,000,000,000,000 cap. A stripe that covers the whole frame gets exactly the cap.
  const int64_t share = stripeBitRate(592, 2346, INT64_MAX);
  EXPECT_GT(share, 50000);
  EXPECT_LE(share, int64_t{1000000000000});
  EXPECT_EQ(stripeBitRate(2346, 2346, INT64_MAX), int64_t{1000000000000});
}

// Builds the Annex B form of one unit, the four-byte start code 00 00 00 01 followed by the unit's
// bytes, for assembling expected payloads.
Bytes startCode(std::initializer_list<uint8_t> unit) {
  Bytes b;
  b.reserve(4 + unit.size());
  for (uint8_t byte : {0, 0, 0, 1}) b.push_back(byte);
  for (uint8_t byte : unit) b.push_back(byte);
  return b;
}

// A sync sample's payload starts with each non-empty parameter set under a start code; the empty
// middle set adds nothing. Each unit of the data follows, its four-byte big-endian length (2, then
// 1) replaced by a start code.
TEST(AnnexB, SyncSampleCarriesParameterSetsThenUnits) {
  EncodedSample sample;
  sample.parameterSets = {{0x67, 1, 2}, {}, {0x68, 3}};
  sample.data = {0, 0, 0, 2, 0x65, 9, 0, 0, 0, 1, 0x65};
  const AnnexB out = annexB(sample);
  EXPECT_TRUE(out.sync);
  Bytes want = startCode({0x67, 1, 2});
  for (const Bytes& part : {startCode({0x68, 3}), startCode({0x65, 9}), startCode({0x65})}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(out.payload, want);
}

// With notSync set, the parameter sets are left out and the result is not marked sync. The walk
// stops at a zero length even when units follow it, at a length of 9 with only 2 bytes left, and
// when fewer than four length bytes remain. Units before the stop are still emitted.
TEST(AnnexB, WalkStopsAtZeroLengthOrOverrun) {
  struct Case {
    const char* name;
    Bytes data;
    Bytes want;
  } cases[] = {
      {"zero length ends", {0, 0, 0, 1, 0x41, 0, 0, 0, 0, 0, 0, 0, 1, 0x41}, startCode({0x41})},
      {"overrun ends", {0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41, 1}, startCode({0x41})},
      {"short tail ignored", {0, 0, 0, 1, 0x41, 0, 0}, startCode({0x41})},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    EncodedSample sample;
    sample.notSync = true;
    sample.parameterSets = {{0x67}};
    sample.data = c.data;
    const AnnexB out = annexB(sample);
    EXPECT_FALSE(out.sync) << c.name;
    EXPECT_EQ(out.payload, c.want) << c.name;
  }
}

// An RGBA picture whose pixels depend on position and a seed.
struct Picture {
  int width, height;
  Bytes rgba;
  // Red follows x, green follows y and blue follows both, each offset by the seed and wrapped to 8
  // bits, so two pictures whose seeds differ by less than 256 differ in every pixel's red. Alpha
  // is 255. Sizes are computed in size_t before multiplying.
  Picture(int w, int h, int seed) : width(w), height(h), rgba(static_cast<size_t>(w) * h * 4) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
        p[0] = static_cast<uint8_t>(x * 3 + seed);
        p[1] = static_cast<uint8_t>(y * 5);
        p[2] = static_cast<uint8_t>(x + y + seed * 7);
        p[3] = 255;
      }
    }
  }
  // Wraps the pixels without copying them, top-down with a row stride of width × 4, so the picture
  // must outlive the frame.
  SourceFrame frame(uint64_t pts) const {
    return SourceFrame{rgba.data(), width, height, width * 4, false, pts, false};
  }
};

// One call of the encoder's output callback, with the payload copied out of its span.
struct Output {
  uint8_t flags;
  uint64_t pts;
  Bytes payload;
  std::optional<StripeState> state;
};

// One stripe encoder over fake sessions, and what it hands out.
struct EncoderFixture {
  FakeSessionFactory sessions;
  ManualClock clock;
  EncodeStats stats;
  EncoderConfig config;
  std::vector<Output> outputs;
  std::shared_ptr<StripeEncoder> encoder;

  // The defaults make stripe 1 cover rows 16 to 47 of a 48 × 64 frame. `configure` edits the
  // config before make sees it. The make error is discarded, so a test that needs an encoder must
  // check it for null itself.
  explicit EncoderFixture(Stripe stripe = {1, 16, 32}, int width = 48, int totalHeight = 64,
                   std::function<void(EncoderConfig&)> configure = nullptr) {
    if (configure) configure(config);
    EncoderError error;
    encoder = StripeEncoder::make(
        stripe, width, totalHeight, config, &stats,
        [this](StripeEncoder&, uint8_t flags, uint64_t pts, std::span<const uint8_t> payload,
               const std::optional<StripeState>& state) {
          // Copies the bytes because a span only views memory the caller owns.
          outputs.push_back({flags, pts, Bytes(payload.begin(), payload.end()), state});
        },
        sessions, clock, &error);
  }
  // Returns the i-th session the factory made, in order of creation; a scale change adds the
  // session at index 1.
  FakeSession& session(size_t i = 0) { return *sessions.sessions().at(i); }
};

// Full-scale parameters (1000) with 0 in both QP limit fields and both flags off, the plain case
// for most tests.
FrameParams full() { return FrameParams{1000, 0, 0, false, false}; }

// Nothing reaches outputs until emitAll. Then the one sample carries pts 100, flags 0x03, and a
// payload that opens with a start code and a 0x67 byte.
TEST(StripeEncoder, FirstPictureIsAKeyFrameWithParameterSets) {
  EncoderFixture f;
  ASSERT_NE(f.encoder, nullptr);
  Picture pic(48, 64, 1);
  EXPECT_TRUE(f.encoder->encode(pic.frame(100), full()));
  ASSERT_EQ(f.session().calls().size(), 1u);
  EXPECT_TRUE(f.session().calls()[0].forceKey);
  f.sessions.emitAll();
  ASSERT_EQ(f.outputs.size(), 1u);
  EXPECT_EQ(f.outputs[0].flags, 0x03);
  EXPECT_EQ(f.outputs[0].pts, 100u);
  const Bytes head(f.outputs[0].payload.begin(), f.outputs[0].payload.begin() + 5);
  EXPECT_EQ(head, (Bytes{0, 0, 0, 1, 0x67}));
}

// The stripe's rows, converted to BGRA, are what the session gets, whichever way the
// frame's memory runs, for a stripe of one block of rows and of several.
TEST(StripeEncoder, ConvertsTheStripesRowsToBgraTopDownAndBottomUp) {
  struct Case {
    int frameRows;
    Stripe stripe;
  } const cases[] = {{64, {1, 16, 32}}, {200, {1, 40, 150}}};
  for (const Case& c : cases) {
    const int rows = c.frameRows;
    Picture pic(48, rows, 3);
    // flipped stores the same picture bottom row first, so a bottom-up frame over it describes the
    // same image as pic.
    Bytes flipped(pic.rgba.size());
    for (int y = 0; y < rows; ++y) {
      std::copy_n(&pic.rgba[static_cast<size_t>(rows - 1 - y) * 48 * 4], 48 * 4,
                  &flipped[static_cast<size_t>(y) * 48 * 4]);
    }
    for (bool bottomUp : {false, true}) {
      EncoderFixture f(c.stripe, 48, rows);
      SourceFrame frame = pic.frame(1);
      if (bottomUp) {
        frame.base = flipped.data();
        frame.bottomUp = true;
      }
      ASSERT_TRUE(f.encoder->encode(frame, full()));
      const auto calls = f.session().calls();
      ASSERT_EQ(calls.size(), 1u);
      const Bytes& got = calls[0].pixels;
      ASSERT_EQ(got.size(), 48u * c.stripe.height * 4);
      for (int y = 0; y < c.stripe.height; ++y) {
        for (int x = 0; x < 48; ++x) {
          const uint8_t* src = &pic.rgba[(static_cast<size_t>(c.stripe.y + y) * 48 + x) * 4];
          const uint8_t* dst = &got[(static_cast<size_t>(y) * 48 + x) * 4];
          // Each pixel the session gets must be the source pixel of row stripe.y + y with red and
          // blue swapped.
          ASSERT_EQ(Bytes(dst, dst + 4), (Bytes{src[2], src[1], src[0], src[3]}))
              << c.stripe.height << " rows, bottomUp " << bottomUp << " at " << x << "," << y;
        }
      }
      // The rows kept for the unchanged test are the stripe's too: the same frame again is
      // skipped, and one changed in the stripe's last row is not.
      EXPECT_FALSE(f.encoder->encode(frame, full()));
      Bytes changed = bottomUp ? flipped : pic.rgba;
      const int lastRow = c.stripe.y + c.stripe.height - 1;
      // In bottom-up memory, frame row lastRow lies at memory row rows − 1 − lastRow. Byte 5 is
      // the green of pixel 1, so exactly one bit of one pixel in the stripe's last row changes.
      changed[static_cast<size_t>(bottomUp ? rows - 1 - lastRow : lastRow) * 48 * 4 + 5] ^= 1;
      frame.base = changed.data();
      EXPECT_TRUE(f.encoder->encode(frame, full()));
    }
  }
}

// The first encode submits and the same pixels again are skipped. Flipping byte 0 touches row 0,
// outside rows 16 to 47, so that frame is skipped too. The session sees one call and the stats
// count two skips.
TEST(StripeEncoder, UnchangedStripeIsSkippedAndCounted) {
  EncoderFixture f;
  Picture pic(48, 64, 1);
  EXPECT_TRUE(f.encoder->encode(pic.frame(1), full()));
  EXPECT_FALSE(f.encoder->encode(pic.frame(2), full()));
  // A change outside the stripe's rows (16..47) does not count.
  Picture outside = pic;
  outside.rgba[0] ^= 0xff;
  EXPECT_FALSE(f.encoder->encode(outside.frame(3), full()));
  EXPECT_EQ(f.session().calls().size(), 1u);
  EXPECT_NE(f.stats.summary().find("(skipped 2)"), std::string::npos) << f.stats.summary();
}

TEST(StripeEncoder, WithoutSkippingIdenticalStripesAreEncoded) {
  // Stripe 0 has 32 rows at y 0, and skipUnchanged is off, so both identical frames reach the
  // session.
  EncoderFixture f({0, 0, 32}, 48, 64, [](EncoderConfig& c) { c.skipUnchanged = false; });
  Picture pic(48, 64, 1);
  EXPECT_TRUE(f.encoder->encode(pic.frame(1), full()));
  EXPECT_TRUE(f.encoder->encode(pic.frame(2), full()));
  EXPECT_EQ(f.session().calls().size(), 2u);
}

TEST(StripeEncoder, ForcedRefineOfUnchangedStripeIsEncodedButNotKey) {
  EncoderFixture f;
  Picture pic(48, 64, 1);
  ASSERT_TRUE(f.encoder->encode(pic.frame(1), full()));
  // A max QP of 20 with both flags set sends the unchanged picture to the session, but this second
  // call is not forced to be a key frame.
  EXPECT_TRUE(f.encoder->encode(pic.frame(2), FrameParams{1000, 20, 0, true, true}));
  const auto calls = f.session().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].forceKey);
}

// At scale 500 the 48 × 32 stripe becomes 24 × 16, served by a second session whose first call is
// a key. Going back to 1000 reuses session 0, and the unchanged pixels are encoded again as a key
// because the scale changed.
TEST(StripeEncoder, ScaleChangeUsesItsOwnSessionAndForcesAKeyFrame) {
  EncoderFixture f;
  Picture pic(48, 64, 1);
  ASSERT_TRUE(f.encoder->encode(pic.frame(1), full()));
  ASSERT_TRUE(f.encoder->encode(pic.frame(2), FrameParams{500, 0, 0, false, false}));
  ASSERT_EQ(f.sessions.sessions().size(), 2u);
  FakeSession& half = f.session(1);
  EXPECT_EQ(half.request.width, 24);
  EXPECT_EQ(half.request.height, 16);
  ASSERT_EQ(half.calls().size(), 1u);
  EXPECT_TRUE(half.calls()[0].forceKey);
  // Back at full scale, unchanged but scale changed: encoded again, as a key frame.
  ASSERT_TRUE(f.encoder->encode(pic.frame(3), full()));
  ASSERT_EQ(f.session(0).calls().size(), 2u);
  EXPECT_TRUE(f.session(0).calls()[1].forceKey);
}

TEST(StripeEncoder, FailedSubmissionForcesTheNextKeyFrame) {
  EncoderFixture f;
  ASSERT_TRUE(f.encoder->encode(Picture(48, 64, 1).frame(1), full()));
  // The session's failure makes encode return false and log the stripe index with the status. Once
  // the session works again, the next picture is forced to be a key.
  f.session().encodeStatus = SessionStatus::encoderFailed;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(f.encoder->encode(Picture(48, 64, 2).frame(2), full()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "lumend: stripe 1 encode failed (-12911)\n");
  f.session().encodeStatus = SessionStatus::ok;
  ASSERT_TRUE(f.encoder->encode(Picture(48, 64, 3).frame(3), full()));
  EXPECT_TRUE(f.session().calls().back().forceKey);
}

// A session whose buffers are all out answers busy. The picture it skipped is not taken as
// shown, so the same pixels offered again are not "unchanged" until a session has them, and
// a key request waits for the picture that gets a buffer.
TEST(StripeEncoder, BusySessionSkipsThePictureWithoutTakingItAsShown) {
  using Submission = StripeEncoder::Submission;
  EncoderFixture f;
  // holdBuffers keeps every buffer the fake takes until emitPending, so each of the first
  // kPixelBuffersPerSession submissions uses one up.
  f.session().holdBuffers = true;
  for (int i = 0; i < kPixelBuffersPerSession; ++i) {
    EXPECT_EQ(f.encoder->submit(Picture(48, 64, i).frame(1 + i), full()), Submission::submitted);
  }
  const Picture newest(48, 64, 9);
  // With every buffer out, newest is refused as busy twice, and neither refusal counts as a skip.
  // The key request made next stays pending through the third busy answer.
  EXPECT_EQ(f.encoder->submit(newest.frame(10), full()), Submission::busy);
  EXPECT_EQ(f.encoder->submit(newest.frame(11), full()), Submission::busy);
  f.encoder->requestKeyframe();
  EXPECT_EQ(f.encoder->submit(newest.frame(12), full()), Submission::busy);
  f.session().emitPending();  // the pictures come out and their buffers go back
  // Frame 13 gets a buffer and carries the pending key request. Frame 14 has the same pixels, so
  // it is now unchanged: the only skip counted.
  EXPECT_EQ(f.encoder->submit(newest.frame(13), full()), Submission::submitted);
  EXPECT_EQ(f.encoder->submit(newest.frame(14), full()), Submission::unchanged);

  const auto calls = f.session().calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kPixelBuffersPerSession) + 1);
  EXPECT_EQ(calls.back().ptsUs, 13);
  EXPECT_TRUE(calls.back().forceKey);
  EXPECT_NE(f.stats.summary().find("(skipped 1)"), std::string::npos) << f.stats.summary();
}

// A clock that runs a hook the n-th time it is read.
class HookClock final : public Clock {
 public:
  // Counts every read and runs the hook on read number hookAt. The count starts at 0 and only
  // rises, so the default hookAt of -1 never fires; both times are always 0.
  double monotonicMs() override {
    if (++reads == hookAt && hook) hook();
    return 0;
  }
  uint64_t wallUs() override { return 0; }
  int reads = 0;
  int hookAt = -1;
  std::function<void()> hook;
};

// A request that arrives while a picture is being converted belongs to the next picture.
TEST(StripeEncoder, KeyRequestDuringConversionIsNotLost) {
  FakeSessionFactory sessions;
  HookClock clock;
  EncodeStats stats;
  std::shared_ptr<StripeEncoder> encoder = StripeEncoder::make(
      {0, 0, 32}, 48, 64, EncoderConfig{}, &stats,
      [](StripeEncoder&, uint8_t, uint64_t, std::span<const uint8_t>,
         const std::optional<StripeState>&) {},
      sessions, clock, nullptr);
  ASSERT_TRUE(encoder->encode(Picture(48, 64, 1).frame(1), full()));
  // The second read of the clock in `encode` comes right after the conversion.
  clock.reads = 0;
  clock.hookAt = 2;
  clock.hook = [&] { encoder->requestKeyframe(); };
  ASSERT_TRUE(encoder->encode(Picture(48, 64, 2).frame(2), full()));
  clock.hook = nullptr;
  ASSERT_TRUE(encoder->encode(Picture(48, 64, 3).frame(3), full()));
  const auto calls = sessions.sessions()[0]->calls();
  ASSERT_EQ(calls.size(), 3u);
  // The request made mid-encode does not mark picture 2 as a key; it carries over to picture 3.
  EXPECT_FALSE(calls[1].forceKey);
  EXPECT_TRUE(calls[2].forceKey);
}

// The frame file cut short under a stripe's reads, at whichever read comes first: the
// unchanged test, the conversion straight into the session's buffer, or the conversion
// before scaling. The zeros read are not the frame: no picture goes to the session, and
// the rows kept for the unchanged test are not trusted afterwards.
TEST(StripeEncoder, RowsReadFromAFileCutShortAreNotEncoded) {
  using Submission = StripeEncoder::Submission;
  const struct Case {
    const char* name;
    bool skipUnchanged;
    FrameParams params;
  } cases[] = {{"unchanged test", true, full()},
               {"conversion", false, full()},
               {"conversion at half scale", false, FrameParams{500, 0, 0, false, false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderFixture f({1, 16, 32}, 48, 64,
              [&](EncoderConfig& config) { config.skipUnchanged = c.skipUnchanged; });
    const Picture pic(48, 64, 1);
    // The picture is served from a mapped file whose guard records failed reads.
    GuardedTestFile file(pic.rgba);
    ASSERT_TRUE(file.ready());
    SourceFrame mapped = file.frame(48, 64, 1);
    ASSERT_EQ(f.encoder->submit(mapped, c.params), Submission::submitted);
    // The half-scale case makes a second session on its first submit, so the session made last is
    // the one in use.
    const size_t session = f.sessions.sessions().size() - 1;

    // Cutting the file to zero bytes under the mapped frame must make submit report failed and the
    // guard see the fault, with no new call reaching the session.
    ASSERT_TRUE(file.truncate(0));
    mapped.ptsUs = 2;
    EXPECT_EQ(f.encoder->submit(mapped, c.params), Submission::failed);
    EXPECT_TRUE(file.guard().failed());
    EXPECT_EQ(f.session(session).calls().size(), 1u);

    // A black frame next is what the cut file read as; it is still a change to show.
    const Bytes black(pic.rgba.size(), 0);
    // Black pixels equal what the cut file read. Had those rows been kept as the stripe's content,
    // this frame would be called unchanged. Only pts 1 and 3 come out.
    EXPECT_EQ(f.encoder->submit(SourceFrame{black.data(), 48, 64, 48 * 4, false, 3, false},
                                c.params),
              Submission::submitted);
    f.sessions.emitAll();
    std::vector<uint64_t> shown;
    for (const Output& out : f.outputs) shown.push_back(out.pts);
    EXPECT_EQ(shown, (std::vector<uint64_t>{1, 3}));
  }
}

TEST(StripeEncoder, QpLimitsArePushedOnlyWhenTheyChange) {
  EncoderFixture f;
  Picture a(48, 64, 1), b(48, 64, 2);
  const FrameParams steps[] = {{1000, 0, 0, true, false},  {1000, 20, 0, true, false},
                               {1000, 20, 5, true, false}, {1000, 0, 5, true, false},
                               {1000, 0, 0, true, false}};
  for (const FrameParams& p : steps) ASSERT_TRUE(f.encoder->encode(a.frame(1), p));
  // A limit of 0 goes out as 51 for the maximum and 1 for the minimum, and only changes are
  // pushed. Max runs 0, 20, 20, 0, 0, pushing 20 then 51. Min runs 0, 0, 5, 5, 0, pushing 5 then
  // 1. The opening zeros push nothing.
  EXPECT_EQ(f.session().integerProperty(SessionProperty::maxAllowedFrameQP),
            (std::vector<int64_t>{20, 51}));
  EXPECT_EQ(f.session().integerProperty(SessionProperty::minAllowedFrameQP),
            (std::vector<int64_t>{5, 1}));
}

TEST(StripeEncoder, SessionGetsTheStripesShareAndLaterRates) {
  // For a 592-row stripe of a 2346-row frame, the first average bit rate 2,018,755 is this
  // stripe's share of 8,000,000. setBitRate(4000000) pushes 4,000,000 × 592 / 2346 = 1,009,377.66,
  // truncated to 1,009,377.
  EncoderFixture f({0, 0, 592}, 64, 2346);
  f.encoder->setBitRate(4000000);
  EXPECT_EQ(f.session().integerProperty(SessionProperty::averageBitRate),
            (std::vector<int64_t>{2018755, 1009377}));
  EXPECT_EQ(f.session().integerProperty(SessionProperty::maxKeyFrameInterval),
            (std::vector<int64_t>{36000}));
}

TEST(StripeEncoder, SessionThatCannotBeMadeIsAnError) {
  FakeSessionFactory sessions;
  // Every request is refused, so make returns null and reports the refusal's status, -12902, in
  // both the code and the description.
  sessions.refuse = [](const SessionRequest&) { return true; };
  ManualClock clock;
  EncoderError error;
  auto encoder = StripeEncoder::make({0, 0, 32}, 48, 64, EncoderConfig{}, nullptr, nullptr,
                                     sessions, clock, &error);
  EXPECT_EQ(encoder, nullptr);
  EXPECT_EQ(error.code, -12902);
  EXPECT_EQ(error.description, "VTCompressionSessionCreate failed (-12902)");
}

TEST(StripeEncoder, LowLatencyRateControlFallsBackToTheDefault) {
  ::testing::internal::CaptureStderr();
  // While low-latency hevc is accepted, nothing is logged and the first request asks for it.
  EncoderFixture f({0, 0, 32}, 48, 64, [](EncoderConfig& c) {
    c.lowLatencyRateControl = true;
    c.codec = Codec::hevc;
  });
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "");
  ASSERT_TRUE(f.sessions.requests().at(0).lowLatencyRateControl);

  FakeSessionFactory sessions;
  // Refusing only low-latency requests makes make log the fallback and retry with a second request
  // without it. It still returns an encoder.
  sessions.refuse = [](const SessionRequest& s) { return s.lowLatencyRateControl; };
  ManualClock clock;
  EncoderConfig config;
  config.lowLatencyRateControl = true;
  config.codec = Codec::hevc;
  ::testing::internal::CaptureStderr();
  auto encoder = StripeEncoder::make({0, 0, 32}, 48, 64, config, nullptr, nullptr, sessions,
                                     clock, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "lumend: low-latency rate control unavailable for hevc (-12902); using the default\n");
  ASSERT_NE(encoder, nullptr);
  ASSERT_EQ(sessions.requests().size(), 2u);
  EXPECT_FALSE(sessions.requests()[1].lowLatencyRateControl);
}

TEST(StripeEncoder, PropertyFailuresAreLoggedButNotFatal) {
  FakeSessionFactory sessions;
  ManualClock clock;
  // Every property of the next session fails with a status other than "not supported".
  struct Failing : SessionFactory {
    FakeSessionFactory& inner;
    explicit Failing(FakeSessionFactory& f) : inner(f) {}
    // Delegates creation, then gives the session just made a failing property status, so every
    // property set afterwards fails.
    SessionResult create(const SessionRequest& request, SessionOutput output) override {
      SessionResult r = inner.create(request, std::move(output));
      inner.sessions().back()->propertyStatus = -12902;
      return r;
    }
  } failing(sessions);
  ::testing::internal::CaptureStderr();
  auto encoder = StripeEncoder::make({0, 0, 32}, 48, 64, EncoderConfig{}, nullptr, nullptr,
                                     failing, clock, nullptr);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // make still returns an encoder and logs each property it could not set, with the status.
  EXPECT_NE(encoder, nullptr);
  EXPECT_NE(log.find("lumend: RealTime not set (-12902)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("lumend: MaxKeyFrameIntervalDuration not set (-12902)\n"),
            std::string::npos);
}

TEST(StripeEncoder, StatesAreReportedWhenTheyChange) {
  EncoderFixture f;
  f.encoder->setReportState(true);
  Picture a(48, 64, 1), b(48, 64, 2), c(48, 64, 3);
  ASSERT_TRUE(f.encoder->encode(a.frame(1), full()));
  ASSERT_TRUE(f.encoder->encode(b.frame(2), full()));
  ASSERT_TRUE(f.encoder->encode(c.frame(3), FrameParams{1000, 20, 0, true, true}));
  f.sessions.emitAll();
  ASSERT_EQ(f.outputs.size(), 3u);
  // The reported state carries scale 1000 and the 48 × 32 stripe size. The second sample's state
  // equals the first, so none is sent. The third frame's parameters make the second field true, so
  // the state is sent again.
  EXPECT_EQ(f.outputs[0].state, (StripeState{1000, false, 48, 32}));
  EXPECT_EQ(f.outputs[1].state, std::nullopt);
  EXPECT_EQ(f.outputs[2].state, (StripeState{1000, true, 48, 32}));
}

}  // namespace
}  // namespace lumend

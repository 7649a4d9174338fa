#include "core/striped_encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <map>
#include <thread>

#include "core/encode_stats.h"
#include "core/stripe_encoder.h"
#include "tests/support/decoder.h"
#include "tests/support/encoder_fakes.h"
#include "tests/support/gated_backend.h"
#include "tests/support/mapped_test_file.h"
#include "tests/support/test_picture.h"

namespace lumend {
namespace {

using testing::FakeSessionFactory;
using testing::ManualClock;
using testing::ManualQueue;
using testing::GuardedTestFile;
using testing::Record;
using testing::RecordCapture;
using testing::TestPicture;

struct Group {
  uint8_t flags;
  uint64_t pts;
  uint16_t mask;
  friend bool operator==(const Group&, const Group&) = default;
};

std::vector<Group> groups(const std::vector<Record>& records) {
  std::vector<Group> out;
  for (const Record& r : records) {
    if (r.stripe == kGroupStripe) {
      out.push_back({r.flags, r.ptsUs, *testing::parseGroup(r.payload)});
    }
  }
  return out;
}

std::vector<const Record*> pictures(const std::vector<Record>& records) {
  std::vector<const Record*> out;
  for (const Record& r : records) {
    if (testing::isPicture(r)) out.push_back(&r);
  }
  return out;
}

// A striped encoder over fake sessions, a manual clock and a manual queue.
struct StripedFixture {
  FakeSessionFactory sessions;
  ManualClock clock;
  ManualQueue queue{clock};
  RecordCapture capture;
  EncodeStats stats;
  EncoderConfig config;
  std::unique_ptr<StripedEncoder> encoder;  // last: goes first

  explicit StripedFixture(int stripes, std::function<void(EncoderConfig&)> configure = nullptr) {
    if (configure) configure(config);
    encoder = std::make_unique<StripedEncoder>(config, stripes, capture.writer(), &stats,
                                               EncoderEnvironment{&sessions, &clock, &queue});
  }
  void encode(const TestPicture& picture, uint64_t pts) {
    ASSERT_EQ(encoder->encode(picture.frame(pts)), std::nullopt);
  }
  std::vector<Record> records() {
    sessions.emitAll();
    return capture.records();
  }
};

TEST(StripedEncoder, FirstFrameWritesInfoThenKeyPicturesAndOneGroup) {
  StripedFixture f(4);
  f.encode(TestPicture(64, 128, 1), 5000);
  const auto records = f.records();
  ASSERT_FALSE(records.empty());
  ASSERT_EQ(records[0].stripe, kInfoStripe);
  EXPECT_EQ(records[0].flags, RecordFlags::info);
  const auto info = testing::parseInfo(records[0].payload);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 64);
  EXPECT_EQ(info->height, 128);
  EXPECT_EQ(info->stripes, stripeLayout(128, 4));
  EXPECT_EQ(groups(records), (std::vector<Group>{{0x40, 5000, 0x000F}}));
  const auto pics = pictures(records);
  ASSERT_EQ(pics.size(), 4u);
  for (const Record* r : pics) {
    EXPECT_EQ(r->flags, 0x03);
    EXPECT_EQ(r->ptsUs, 5000u);
  }
}

TEST(StripedEncoder, UnchangedStripesAreSkippedAndLeftOutOfTheGroup) {
  StripedFixture f(4);
  TestPicture picture(64, 128, 1);
  f.encode(picture, 1);
  f.encode(picture, 2);  // nothing changed: no pictures, no group
  picture.touchRows(32, 64, 1);   // stripe 1
  picture.touchRows(96, 128, 1);  // stripe 3
  f.encode(picture, 3);
  const auto records = f.records();
  EXPECT_EQ(groups(records), (std::vector<Group>{{0x40, 1, 0x000F}, {0x40, 3, 0x000A}}));
  std::vector<int> third;
  for (const Record* r : pictures(records)) {
    if (r->ptsUs == 3) third.push_back(r->stripe);
  }
  EXPECT_EQ(third, (std::vector<int>{1, 3}));
  EXPECT_NE(f.stats.summary().find("(skipped 6)"), std::string::npos) << f.stats.summary();
}

TEST(StripedEncoder, OneStripeNeverWritesAGroup) {
  StripedFixture f(1);
  f.encode(TestPicture(64, 128, 1), 1);
  f.encode(TestPicture(64, 128, 2), 2);
  f.encoder->requestKeyframe();
  f.clock.advance(20);
  f.queue.runDue();
  const auto records = f.records();
  EXPECT_TRUE(groups(records).empty());
  EXPECT_EQ(pictures(records).size(), 3u);
}

// Only stripe ids 0 to 15 have a bit; a frame that reaches only higher ones writes no group.
TEST(StripedEncoder, StripesPastFifteenHaveNoGroupBit) {
  StripedFixture f(20);
  TestPicture picture(32, 320, 1);
  f.encode(picture, 1);
  picture.touchRows(16 * 16, 320, 2);  // stripes 16..19
  f.encode(picture, 2);
  picture.touchRows(0, 16, 3);  // stripe 0
  picture.touchRows(19 * 16, 320, 3);
  f.encode(picture, 3);
  ASSERT_EQ(f.encoder->encoders().size(), 20u);
  EXPECT_EQ(groups(f.records()), (std::vector<Group>{{0x40, 1, 0xFFFF}, {0x40, 3, 0x0001}}));
}

TEST(StripedEncoder, KeyRequestReencodesEveryStripeAfter20Ms) {
  StripedFixture f(4);
  f.encode(TestPicture(64, 128, 1), 1);
  f.sessions.emitAll();
  f.encoder->requestKeyframe();
  f.clock.advance(19);
  EXPECT_EQ(f.queue.runDue(), 0);
  f.clock.advance(1);
  EXPECT_EQ(f.queue.runDue(), 1);
  const uint64_t pts = f.clock.wallUs();
  const auto records = f.records();
  EXPECT_EQ(groups(records), (std::vector<Group>{{0x40, 1, 0x000F}, {0x50, pts, 0x000F}}));
  int keys = 0;
  for (const Record* r : pictures(records)) {
    EXPECT_EQ(r->flags, 0x03);
    keys += r->ptsUs == pts;
  }
  EXPECT_EQ(keys, 4);
}

TEST(StripedEncoder, KeyRequestForOneStripeReencodesOnlyIt) {
  StripedFixture f(4);
  f.encode(TestPicture(64, 128, 1), 1);
  f.encoder->requestKeyframe(2);
  f.clock.advance(20);
  f.queue.runDue();
  const uint64_t pts = f.clock.wallUs();
  const auto records = f.records();
  EXPECT_EQ(groups(records).back(), (Group{0x50, pts, 0x0004}));
  std::vector<int> again;
  for (const Record* r : pictures(records)) {
    if (r->ptsUs == pts) again.push_back(r->stripe);
  }
  EXPECT_EQ(again, (std::vector<int>{2}));
}

TEST(StripedEncoder, KeyRequestForUnknownStripeReencodesNothing) {
  StripedFixture f(4);
  f.encode(TestPicture(64, 128, 1), 1);
  f.encoder->requestKeyframe(7);
  f.clock.advance(20);
  EXPECT_EQ(f.queue.runDue(), 1);  // the re-encode still runs, and finds nothing changed
  const auto records = f.records();
  EXPECT_EQ(groups(records).size(), 1u);
  EXPECT_EQ(pictures(records).size(), 4u);
}

TEST(StripedEncoder, FrameArrivingBeforeTheReencodeCarriesTheKeyFrames) {
  StripedFixture f(4);
  TestPicture picture(64, 128, 1);
  f.encode(picture, 1);
  f.encoder->requestKeyframe();
  f.clock.advance(16);
  picture.touchRows(0, 32, 1);  // only stripe 0 changed; the others are forced
  f.encode(picture, 2);
  f.clock.advance(16);
  f.queue.runDue();
  const auto records = f.records();
  EXPECT_EQ(groups(records), (std::vector<Group>{{0x40, 1, 0x000F}, {0x40, 2, 0x000F}}));
  for (const Record* r : pictures(records)) EXPECT_EQ(r->flags, 0x03);
}

TEST(StripedEncoder, QualityAtHalfScalePrebuildsSessionsAndReportsStates) {
  StripedFixture f(2);
  TestPicture picture(64, 128, 1);
  f.encode(picture, 1);
  f.encoder->setQuality(Quality{500, 4000000, 60, 0, 0});
  EXPECT_EQ(f.sessions.sessions().size(), 2u);
  EXPECT_EQ(f.queue.runDue(), 1);
  ASSERT_EQ(f.sessions.sessions().size(), 4u);  // both stripes at half scale, before any frame
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(f.sessions.sessions()[i]->request.width, 32);
    EXPECT_EQ(f.sessions.sessions()[i]->request.height, 32);
  }
  f.encode(picture, 2);  // unchanged, but the scale changed
  const auto records = f.records();
  std::map<int, std::vector<const Record*>> byStripe;
  for (const Record& r : records) {
    if (r.stripe < kGroupStripe && r.ptsUs == 2) byStripe[r.stripe].push_back(&r);
  }
  ASSERT_EQ(byStripe.size(), 2u);
  for (auto& [id, list] : byStripe) {
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->flags, RecordFlags::state);
    EXPECT_EQ(testing::parseState(list[0]->payload), (StripeState{500, false, 32, 32}));
    EXPECT_EQ(list[1]->flags, 0x03);
  }
  // The new rate reached the full-scale sessions at once: 4 Mbit/s shared by two stripes.
  EXPECT_EQ(f.sessions.sessions()[0]->integerProperty(SessionProperty::averageBitRate).back(),
            2000000);
}

TEST(StripedEncoder, RefineEncodesOneStripeAtFullScaleAsRefined) {
  StripedFixture f(4);
  TestPicture picture(64, 128, 1);
  f.encode(picture, 1);
  f.encoder->setQuality(Quality{500, 8000000, 60, 0, 0});
  f.queue.runDue();
  picture.touchRows(0, 128, 1);
  f.encode(picture, 2);
  f.sessions.emitAll();
  f.clock.advance(5);
  f.encoder->refine(1, 1000, 20);
  const uint64_t pts = f.clock.wallUs();
  const auto records = f.records();
  EXPECT_EQ(groups(records).back(), (Group{0x50, pts, 0x0002}));
  std::vector<const Record*> refined;
  for (const Record& r : records) {
    if (r.ptsUs == pts && r.stripe < kGroupStripe) refined.push_back(&r);
  }
  ASSERT_EQ(refined.size(), 2u);
  EXPECT_EQ(refined[0]->stripe, 1);
  EXPECT_EQ(testing::parseState(refined[0]->payload), (StripeState{1000, true, 64, 32}));
  EXPECT_EQ(refined[1]->flags, 0x03);  // the scale changed
  EXPECT_EQ(f.sessions.sessions()[1]->integerProperty(SessionProperty::maxAllowedFrameQP),
            (std::vector<int64_t>{20}));
}

// The pacing interval runs from the last submission, which a refine moves too.
TEST(StripedEncoder, RefineOfMissingStripeOnlyMovesTheLastSubmission) {
  for (bool refine : {false, true}) {
    StripedFixture f(4);
    f.encoder->setQuality(Quality{1000, 8000000, 30, 0, 0});
    TestPicture picture(64, 128, 1);
    f.encode(picture, 1);
    f.clock.advance(30);
    if (refine) f.encoder->refine(7, 1000, 20);
    f.clock.advance(10);
    picture.touchRows(0, 128, 2);
    f.encode(picture, 2);
    const auto records = f.records();
    EXPECT_EQ(groups(records).size(), refine ? 1u : 2u) << "refine " << refine;
  }
}

// quality 1000 … 30 with --fps 60 and a frame every 16 ms: about every second frame is
// encoded, at most one waits, and the newest waiting one goes when its interval is up.
TEST(StripedEncoder, PacingHoldsFramesBackAndEncodesTheNewest) {
  StripedFixture f(2);
  f.encoder->setQuality(Quality{1000, 4000000, 30, 0, 0});
  std::vector<uint64_t> handed;
  for (int i = 0; i < 12; ++i) {
    TestPicture picture(64, 64, i);
    f.encode(picture, 100 + i);
    handed.push_back(100 + i);
    EXPECT_LE(f.queue.pending(), 1u);
    f.clock.advance(8);
    f.queue.runDue();
    f.clock.advance(8);
    f.queue.runDue();
  }
  std::vector<uint64_t> encoded;
  for (const Group& g : groups(f.records())) encoded.push_back(g.pts);
  EXPECT_GE(encoded.size(), 5u);
  EXPECT_LE(encoded.size(), 7u);
  EXPECT_EQ(encoded.front(), 100u);
  for (size_t i = 1; i < encoded.size(); ++i) EXPECT_GT(encoded[i], encoded[i - 1]);
  for (double d : f.queue.delays()) {
    EXPECT_GE(d, 1);
    EXPECT_LE(d, 34);
  }
}

TEST(StripedEncoder, TrailingFrameIsTheNewestHeldBack) {
  StripedFixture f(2);
  f.encoder->setQuality(Quality{1000, 4000000, 30, 0, 0});
  f.encode(TestPicture(64, 64, 1), 1);
  f.clock.advance(10);
  f.encode(TestPicture(64, 64, 2), 2);
  f.clock.advance(10);
  f.encode(TestPicture(64, 64, 3), 3);
  EXPECT_EQ(f.queue.delays(), (std::vector<double>{24}));  // ceil(33.3 + 0 - 10)
  f.clock.advance(14);
  f.queue.runDue();
  EXPECT_EQ(groups(f.records()), (std::vector<Group>{{0x40, 1, 0x3}, {0x40, 3, 0x3}}));
}

// A stripe whose session has no room skips the frame (no group bit); the newest frame is
// offered to it again every frame interval, as a re-encode, until a session takes it.
TEST(StripedEncoder, BusyStripesSkipFramesAndCatchUpWithTheNewest) {
  StripedFixture f(4);
  f.sessions.holdBuffers = true;
  for (int i = 0; i < kPixelBuffersPerSession + 2; ++i) f.encode(TestPicture(64, 128, i), 1 + i);
  std::vector<Group> want;
  for (int i = 0; i < kPixelBuffersPerSession; ++i) want.push_back({0x40, 1u + i, 0x000F});
  EXPECT_EQ(groups(f.capture.records()), want);

  // Still no room a frame interval later: nothing is submitted, and it tries again.
  EXPECT_EQ(f.queue.delays(), (std::vector<double>{1000.0 / 60}));
  f.clock.advance(17);
  EXPECT_EQ(f.queue.runDue(), 1);
  EXPECT_EQ(groups(f.capture.records()), want);
  EXPECT_EQ(f.queue.pending(), 1u);

  // Stripe 1 alone stays behind the next frame.
  for (int i : {0, 2, 3}) f.sessions.sessions()[i]->emitPending();
  TestPicture last(64, 128, 50);
  f.encode(last, 100);
  want.push_back({0x40, 100, 0x000D});
  f.sessions.sessions()[1]->emitPending();
  f.clock.advance(17);
  EXPECT_EQ(f.queue.runDue(), 1);
  const uint64_t caughtUp = f.clock.wallUs();
  want.push_back({0x50, caughtUp, 0x0002});
  EXPECT_EQ(groups(f.capture.records()), want);
  // What stripe 1's session got is the newest frame's rows 32..63.
  const auto calls = f.sessions.sessions()[1]->calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kPixelBuffersPerSession) + 1);
  EXPECT_EQ(calls.back().ptsUs, static_cast<int64_t>(caughtUp));
  Bytes rows;
  for (size_t i = 32 * 64 * 4; i < 64 * 64 * 4; i += 4) {
    const uint8_t* p = &last.rgba[i];
    rows.insert(rows.end(), {p[2], p[1], p[0], p[3]});
  }
  EXPECT_EQ(calls.back().pixels, rows);
  // Nobody is behind: nothing more is scheduled.
  EXPECT_EQ(f.queue.pending(), 0u);
}

TEST(StripedEncoder, NewSizeWritesInfoBeforeItsPicturesAndOldPicturesBeforeThat) {
  StripedFixture f(2);
  f.encode(TestPicture(64, 128, 1), 1);  // pictures still inside the sessions
  f.encode(TestPicture(64, 64, 2), 2);
  const auto records = f.records();
  // info, two pictures and a group of each size
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0].stripe, kInfoStripe);
  size_t secondInfo = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    if (records[i].stripe == kInfoStripe) secondInfo = i;
  }
  ASSERT_GT(secondInfo, 0u);
  EXPECT_EQ(testing::parseInfo(records[secondInfo].payload)->height, 64);
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].stripe >= kGroupStripe) continue;
    EXPECT_EQ(records[i].ptsUs, i < secondInfo ? 1u : 2u) << i;
    EXPECT_EQ(records[i].flags, 0x03) << i;
  }
}

TEST(StripedEncoder, SessionFailureForNewSizeKeepsTheOldLayout) {
  StripedFixture f(2);
  f.encode(TestPicture(64, 128, 1), 1);
  f.sessions.refuse = [](const SessionRequest& s) { return s.width == 48; };
  const auto error = f.encoder->encode(TestPicture(48, 128, 2).frame(2));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, -12902);
  EXPECT_EQ(error->description, "VTCompressionSessionCreate failed (-12902)");
  EXPECT_EQ(f.encoder->info()->width, 64);
  EXPECT_EQ(f.encoder->encoders().size(), 2u);
  // The old layout still encodes.
  TestPicture again(64, 128, 3);
  f.encode(again, 3);
  EXPECT_EQ(groups(f.records()).back(), (Group{0x40, 3, 0x3}));
}

TEST(StripedEncoder, BitRatesAreSharedAndClamped) {
  StripedFixture f(2);
  f.encode(TestPicture(64, 128, 1), 1);
  f.encoder->setBitRate(INT64_MAX);
  f.encoder->setBitRate(-1);
  const auto rates = f.sessions.sessions()[0]->integerProperty(SessionProperty::averageBitRate);
  EXPECT_EQ(rates, (std::vector<int64_t>{4000000, 500000000000, 50000}));
  EXPECT_EQ(f.encoder->currentQuality().bitRate, -1);
}

// A re-encode that picked up the newest frame just before a size change must not hand that
// frame to the new layout's stripes: they would read rows it does not have.
TEST(StripedEncoder, FrameOfAnotherSizeIsNotSubmittedToTheLayout) {
  StripedFixture f(4);
  f.encode(TestPicture(64, 128, 1), 1);
  TestPicture smaller(64, 64, 2);
  f.encoder->run(smaller.frame(2), std::nullopt, FrameParams{1000, 0, 0, true, false}, true);
  const auto records = f.records();
  EXPECT_EQ(groups(records).size(), 1u);
  EXPECT_EQ(pictures(records).size(), 4u);
}

TEST(StripedEncoder, FlushWithTimeoutGivesUpWhenTheQueueDoesNotRunIt) {
  StripedFixture f(2);
  f.encode(TestPicture(64, 128, 1), 1);
  EXPECT_FALSE(f.encoder->flush(std::chrono::milliseconds(1)));
  EXPECT_TRUE(pictures(f.capture.records()).empty());
  f.queue.runDue();  // the flush completes the sessions' pictures
  EXPECT_EQ(pictures(f.capture.records()).size(), 2u);
}

TEST(StripedEncoder, InBandFramesAreCopiedForLaterReencodes) {
  StripedFixture f(2);
  {
    TestPicture gone(64, 128, 1);
    f.encode(gone, 1);
    std::fill(gone.rgba.begin(), gone.rgba.end(), 0);  // the source reuses its buffer
  }
  f.encoder->refine(0, 1000, 0);
  const auto calls = f.sessions.sessions()[0]->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].pixels, calls[0].pixels);
}

// A frame from the shared frame file is read again later, from the file as it is then. When
// the file was cut short meanwhile, the re-encodes read zeros: none of them may show.
TEST(StripedEncoder, LaterReadsOfAFrameFileCutShortShowNothing) {
  const struct Case {
    const char* name;
    bool paced;  // a second frame is held back, for the trailing timer
    std::function<void(StripedFixture&)> readAgain;
  } cases[] = {
      {"key request", false,
       [](StripedFixture& f) {
         f.encoder->requestKeyframe();
         f.clock.advance(20);
         EXPECT_EQ(f.queue.runDue(), 1);
       }},
      {"refine", false, [](StripedFixture& f) { f.encoder->refine(1, 1000, 20); }},
      {"held-back frame", true,
       [](StripedFixture& f) {
         f.clock.advance(40);
         f.queue.runDue();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StripedFixture f(4);
    if (c.paced) f.encoder->setQuality(Quality{1000, f.config.bitRate, 30, 0, 0});
    const TestPicture picture(64, 128, 1);
    GuardedTestFile file(picture.rgba);
    ASSERT_TRUE(file.ready());
    SourceFrame mapped = file.frame(64, 128, 1);
    ASSERT_EQ(f.encoder->encode(mapped), std::nullopt);
    if (c.paced) {
      f.clock.advance(10);
      mapped.ptsUs = 2;
      ASSERT_EQ(f.encoder->encode(mapped), std::nullopt);
    }

    ASSERT_TRUE(file.truncate(0));
    c.readAgain(f);
    EXPECT_TRUE(file.guard().failed());
    const auto records = f.records();
    EXPECT_EQ(groups(records), (std::vector<Group>{{0x40, 1, 0x000F}}));
    EXPECT_EQ(pictures(records).size(), 4u);
  }
}

// --- Real sessions: what comes out decodes to the source. ---

struct Decoded {
  std::map<int, testing::DecodedPicture> last;  // by stripe id
  int decodeFailures = 0;
};

Decoded decodeStripes(Codec codec, const std::vector<Record>& records) {
  Decoded out;
  std::map<int, std::unique_ptr<testing::AnnexBDecoder>> decoders;
  for (const Record* r : pictures(records)) {
    auto& decoder = decoders[r->stripe];
    if (!decoder) decoder = std::make_unique<testing::AnnexBDecoder>(codec);
    auto got = decoder->decode(r->payload);
    if (!got) {
      ++out.decodeFailures;
      continue;
    }
    for (auto& p : *got) out.last[r->stripe] = std::move(p);
  }
  for (auto& [id, decoder] : decoders) {
    for (auto& p : decoder->flush()) out.last[id] = std::move(p);
  }
  return out;
}

// The NAL unit types of an Annex B payload in order; -1 where a unit is not behind
// 00 00 00 01.
std::vector<int> annexBTypes(Codec codec, const Bytes& payload) {
  std::vector<int> types;
  size_t pos = 0;
  while (pos < payload.size()) {
    if (payload.size() - pos < 5 || payload[pos] != 0 || payload[pos + 1] != 0 ||
        payload[pos + 2] != 0 || payload[pos + 3] != 1) {
      types.push_back(-1);
      break;
    }
    const uint8_t head = payload[pos + 4];
    types.push_back(codec == Codec::h264 ? (head & 0x1f) : ((head >> 1) & 0x3f));
    size_t next = pos + 4;
    while (next + 4 <= payload.size() &&
           !(payload[next] == 0 && payload[next + 1] == 0 && payload[next + 2] == 0 &&
             payload[next + 3] == 1)) {
      ++next;
    }
    pos = next + 4 <= payload.size() ? next : payload.size();
  }
  return types;
}

class StripedCodecTest : public ::testing::TestWithParam<Codec> {};

TEST_P(StripedCodecTest, StripesDecodeToTheSourcePixels) {
  RecordCapture capture;
  EncoderConfig config;
  config.codec = GetParam();
  StripedEncoder encoder(config, 4, capture.writer());
  TestPicture picture(128, 256, 0);
  for (int i = 0; i < 4; ++i) {
    picture = TestPicture(128, 256, i * 3);
    ASSERT_EQ(encoder.encode(picture.frame(1000 + i)), std::nullopt);
    encoder.flush();  // keeps up: no frame is skipped for want of room
  }
  const auto records = capture.records();
  const Decoded decoded = decodeStripes(GetParam(), records);
  EXPECT_EQ(decoded.decodeFailures, 0);
  ASSERT_EQ(decoded.last.size(), 4u);
  Bytes whole;
  for (const auto& [id, p] : decoded.last) {
    EXPECT_EQ(p.width, 128);
    EXPECT_EQ(p.height, 64);
    whole.insert(whole.end(), p.rgba.begin(), p.rgba.end());
  }
  EXPECT_GT(testing::psnrRgb(whole, picture.rgba), 35.0);
  // A sync picture is the parameter sets and then its slices; the others are slices only.
  const Codec codec = GetParam();
  for (const Record* r : pictures(records)) {
    EXPECT_EQ(r->flags, r->ptsUs == 1000 ? 0x03 : 0x00);
    const std::vector<int> types = annexBTypes(codec, r->payload);
    ASSERT_FALSE(types.empty());
    size_t slices = 0;
    if (r->ptsUs == 1000) {
      const std::vector<int> sets =
          codec == Codec::h264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
      ASSERT_GT(types.size(), sets.size());
      EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + sets.size()), sets);
      slices = sets.size();
    }
    for (size_t i = slices; i < types.size(); ++i) {
      const bool slice = codec == Codec::h264 ? (types[i] == 1 || types[i] == 5) : types[i] < 32;
      EXPECT_TRUE(slice) << "NAL type " << types[i] << " at " << i;
      if (r->ptsUs == 1000) {
        // An IDR slice: type 5, or 19 / 20 (with or without leading pictures).
        EXPECT_TRUE(codec == Codec::h264 ? types[i] == 5 : (types[i] == 19 || types[i] == 20))
            << "NAL type " << types[i];
      }
    }
  }
}

// A source faster than the encoder: with the sessions held back, frames beyond what a
// session may hold are skipped (no group bit) instead of queued, and no session holds more.
// Once the sessions catch up and the source has stopped, every stripe's last picture
// decodes to the newest frame, and offering that frame again encodes nothing.
TEST_P(StripedCodecTest, SlowSessionsSkipFramesAndEndOnTheNewest) {
  auto gate = std::make_shared<testing::Gate>();
  auto sessions = testing::gatedSessionFactory(gate);
  ManualClock clock;
  ManualQueue queue{clock};
  RecordCapture capture;
  EncoderConfig config;
  config.codec = GetParam();
  StripedEncoder encoder(config, 4, capture.writer(), nullptr,
                         EncoderEnvironment{sessions.get(), &clock, &queue});
  testing::OpenOnExit opener{*gate};
  gate->close();
  const int frames = kPixelBuffersPerSession + 7;
  std::vector<TestPicture> source;
  for (int i = 0; i < frames; ++i) {
    source.emplace_back(128, 256, i * 9);
    ASSERT_EQ(encoder.encode(source.back().frame(1 + i)), std::nullopt);
    clock.advance(4);  // 240 frames a second
  }
  std::vector<Group> want;
  for (int i = 0; i < kPixelBuffersPerSession; ++i) want.push_back({0x40, 1u + i, 0x000F});
  EXPECT_EQ(groups(capture.records()), want);
  for (const auto& stripe : encoder.encoders()) {
    for (const auto& r : stripe->renditions()) {
      EXPECT_EQ(r->pool->outstanding(), kPixelBuffersPerSession);
    }
  }

  gate->open();
  encoder.flush();
  EXPECT_EQ(gate->passed(), 4 * kPixelBuffersPerSession);
  clock.advance(17);
  EXPECT_EQ(queue.runDue(), 1);
  encoder.flush();
  const TestPicture& newest = source.back();
  ASSERT_EQ(encoder.encode(newest.frame(1000)), std::nullopt);
  EXPECT_EQ(queue.pending(), 0u);

  const auto records = capture.records();
  want.push_back({0x50, clock.wallUs(), 0x000F});
  EXPECT_EQ(groups(records), want);
  const Decoded decoded = decodeStripes(GetParam(), records);
  EXPECT_EQ(decoded.decodeFailures, 0);
  ASSERT_EQ(decoded.last.size(), 4u);
  Bytes whole;
  for (const auto& [id, p] : decoded.last) whole.insert(whole.end(), p.rgba.begin(), p.rgba.end());
  EXPECT_GT(testing::psnrRgb(whole, newest.rgba), 35.0);
  EXPECT_LT(testing::psnrRgb(whole, source[kPixelBuffersPerSession - 1].rgba), 30.0);
}

TEST_P(StripedCodecTest, ReducedScaleDecodesAtTheReducedSize) {
  RecordCapture capture;
  EncoderConfig config;
  config.codec = GetParam();
  StripedEncoder encoder(config, 2, capture.writer());
  TestPicture picture(128, 256, 1);
  ASSERT_EQ(encoder.encode(picture.frame(1)), std::nullopt);
  encoder.setQuality(Quality{250, 8000000, 60, 0, 0});
  picture = TestPicture(128, 256, 2);
  ASSERT_EQ(encoder.encode(picture.frame(2)), std::nullopt);
  encoder.flush();
  const auto records = capture.records();
  std::vector<Record> reduced;
  for (const Record& r : records) {
    if (r.ptsUs == 2 && r.stripe < kGroupStripe) reduced.push_back(r);
  }
  ASSERT_EQ(reduced.size(), 4u);  // a state and a picture per stripe
  EXPECT_EQ(testing::parseState(reduced[0].payload), (StripeState{250, false, 32, 32}));
  const Decoded decoded = decodeStripes(GetParam(), reduced);
  EXPECT_EQ(decoded.decodeFailures, 0);
  ASSERT_EQ(decoded.last.size(), 2u);
  for (const auto& [id, p] : decoded.last) {
    EXPECT_EQ(p.width, 32);
    EXPECT_EQ(p.height, 32);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, StripedCodecTest, ::testing::Values(Codec::h264, Codec::hevc),
                         [](const auto& info) { return std::string(codecText(info.param)); });

// Frames, size changes and every command from several threads at once; run under
// ThreadSanitizer this shows the locking. Every layout's info record comes before its
// pictures, and every picture decodes.
TEST(StripedEncoder, CommandsFromOtherThreadsWhileFramesArrive) {
  RecordCapture capture;
  EncoderConfig config;
  StripedEncoder encoder(config, 3, capture.writer());
  std::atomic<bool> done{false};
  std::thread commands([&] {
    for (int i = 0; !done.load(); ++i) {
      switch (i % 5) {
        case 0: encoder.requestKeyframe(); break;
        case 1: encoder.setBitRate(2000000 + i); break;
        case 2: encoder.setQuality(Quality{i % 2 ? 500 : 1000, 3000000, 60, i % 2 ? 30 : 0, 0}); break;
        case 3: encoder.refine(i % 3, 1000, 25); break;
        case 4: encoder.requestKeyframe(1); break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int i = 0; i < 40; ++i) {
    const int height = i < 20 ? 96 : 128;
    ASSERT_EQ(encoder.encode(TestPicture(64, height, i).frame(10 + i)), std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  commands.join();
  EXPECT_TRUE(encoder.flush(std::chrono::seconds(60)));

  const auto records = capture.records();
  int height = 0;
  std::map<int, std::unique_ptr<testing::AnnexBDecoder>> decoders;
  for (const Record& r : records) {
    if (r.stripe == kInfoStripe) {
      height = testing::parseInfo(r.payload)->height;
      decoders.clear();
      continue;
    }
    if (r.stripe == kGroupStripe || (r.flags & RecordFlags::state)) continue;
    ASSERT_NE(height, 0);
    auto& decoder = decoders[r.stripe];
    if (!decoder) decoder = std::make_unique<testing::AnnexBDecoder>(Codec::h264);
    EXPECT_TRUE(decoder->decode(r.payload).has_value());
  }
  EXPECT_EQ(height, 128);
}

}  // namespace
}  // namespace lumend

#include <gtest/gtest.h>

#include "core/record.h"
#include "tests/support/record_reader.h"

namespace lumend {
namespace {

TEST(EncodeRecord, LaysOutTheBigEndianHeadThenThePayload) {
  const Bytes payload = {0x00, 0x00, 0x00, 0x01, 0x67};
  const Bytes record = encodeRecord(3, RecordFlags::config | RecordFlags::keyframe,
                                    0x0102030405060708ull, payload);
  const Bytes expected = {3,    0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                          0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x67};
  EXPECT_EQ(record, expected);
}

TEST(EncodeRecord, EmptyPayloadGivesAHeadOnly) {
  EXPECT_EQ(encodeRecord(0, 0, 0, {}), Bytes(14, 0));
}

TEST(StripeStatePayload, HoldsScaleRefinedAndSize) {
  StripeState s{500, true, 540, 296};
  EXPECT_EQ(s.payload(), (Bytes{0x01, 0xF4, 0x01, 0x00, 0x02, 0x1C, 0x01, 0x28}));
  StripeState full{1000, false, 1080, 592};
  EXPECT_EQ(full.payload(), (Bytes{0x03, 0xE8, 0x00, 0x00, 0x04, 0x38, 0x02, 0x50}));
}

TEST(StripeState, EqualOnlyWhenAllFourAgree) {
  const StripeState a{500, false, 540, 296};
  EXPECT_EQ(a, (StripeState{500, false, 540, 296}));
  EXPECT_NE(a, (StripeState{500, true, 540, 296}));
  EXPECT_NE(a, (StripeState{1000, false, 540, 296}));
  EXPECT_NE(a, (StripeState{500, false, 540, 298}));
}

TEST(GroupRecord, MaskOfStripes1And3) {
  // Four stripes where 0 and 2 were skipped.
  const Bytes record = encodeRecord(kGroupStripe, RecordFlags::group, 77, groupPayload(0x000A));
  EXPECT_EQ(record[0], 254);
  EXPECT_EQ(record[1], 0x40);
  EXPECT_EQ(Bytes(record.begin() + 14, record.end()), (Bytes{0x00, 0x0A}));
}

TEST(StreamInfo, JsonForFourStripesOf1080By2346) {
  StreamInfo info{Codec::h264, 1080, 2346, stripeLayout(2346, 4)};
  EXPECT_EQ(info.json(),
            R"({"codec":"h264","width":1080,"height":2346,"stripes":[)"
            R"({"id":0,"y":0,"height":592},{"id":1,"y":592,"height":592},)"
            R"({"id":2,"y":1184,"height":592},{"id":3,"y":1776,"height":570}]})");
}

TEST(StreamInfo, HevcWithOneStripeReadsBackByKey) {
  StreamInfo info{Codec::hevc, 720, 15, stripeLayout(15, 4)};
  const std::string json = info.json();
  const auto back = testing::parseInfo(std::span(reinterpret_cast<const uint8_t*>(json.data()),
                                                 json.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->codec, Codec::hevc);
  EXPECT_EQ(back->width, 720);
  EXPECT_EQ(back->height, 15);
  EXPECT_EQ(back->stripes, (std::vector<Stripe>{{0, 0, 15}}));
}

TEST(Codec, TextValues) {
  EXPECT_EQ(codecText(Codec::h264), "h264");
  EXPECT_EQ(codecText(Codec::hevc), "hevc");
  EXPECT_EQ(codecFromText("hevc"), Codec::hevc);
  EXPECT_EQ(codecFromText("h264"), Codec::h264);
  EXPECT_EQ(codecFromText("H264"), std::nullopt);
  EXPECT_EQ(codecFromText(""), std::nullopt);
}

TEST(RecordReader, KeepsAnIncompleteTailApart) {
  Bytes stream = encodeRecord(1, 0, 5, Bytes{1, 2, 3});
  appendRecord(stream, 255, 0x80, 0, Bytes{'{', '}'});
  stream.insert(stream.end(), {9, 9, 9});
  const auto parsed = testing::parseRecords(stream);
  ASSERT_EQ(parsed.records.size(), 2u);
  EXPECT_EQ(parsed.records[0].payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(parsed.records[1].stripe, 255);
  EXPECT_EQ(parsed.trailing, 3u);
}

}  // namespace
}  // namespace lumend

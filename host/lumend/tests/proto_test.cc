#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "core/proto.h"

namespace lumend::proto {
namespace {

using Bytes = std::vector<uint8_t>;

// Builders of message bytes.
Bytes tag(int field, int wireType) {
  Bytes b;
  varint(b, static_cast<uint64_t>(field) * 8 + wireType);
  return b;
}
Bytes varintField(int field, uint64_t value) {
  Bytes b = tag(field, 0);
  varint(b, value);
  return b;
}
Bytes lengthField(int field, const Bytes& body) {
  Bytes b = tag(field, 2);
  varint(b, body.size());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

ImageFormat formatOf(ImgFormat format, uint32_t width, uint32_t height, uint32_t display,
                     std::optional<std::string> mmapHandle) {
  ImageFormat f;
  f.format = format, f.width = width, f.height = height, f.display = display;
  f.mmapHandle = std::move(mmapHandle);
  return f;
}

TEST(EncodeImageFormat, WritesTheFormatAndEveryFieldThatIsSet) {
  const struct {
    const char* name;
    ImageFormat format;
    Bytes expected;
  } cases[] = {
      {"default is format only", {}, {0x08, 0x01}},
      {"width and height", formatOf(ImgFormat::rgba8888, 1080, 2340, 0, {}),
       {0x08, 0x01, 0x18, 0xB8, 0x08, 0x20, 0xA4, 0x12}},
      {"png, display and handle", formatOf(ImgFormat::png, 0, 0, 2, "file:///tmp/x"),  // 13 bytes
       cat({{0x08, 0x00, 0x28, 0x02, 0x32, 0x11, 0x08, 0x01, 0x12, 0x0D}, bytesOf("file:///tmp/x")})},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.format), c.expected) << c.name;
}

TEST(DecodeImage, FormatWidthWinsOverField2InEitherOrder) {
  const Bytes format = lengthField(1, cat({varintField(3, 720), varintField(4, 1600)}));
  for (const Bytes& bytes : {cat({format, varintField(2, 1080), varintField(3, 2340)}),
                             cat({varintField(2, 1080), varintField(3, 2340), format})}) {
    const auto image = decodeImage(bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 720u);
    EXPECT_EQ(image->height, 1600u);
  }
}

TEST(DecodeImage, Field2CountsWhenFormatWidthIsMissingOrZero) {
  const Bytes noWidth = lengthField(1, varintField(1, 1));
  const Bytes zeroWidth = lengthField(1, cat({varintField(3, 0), varintField(4, 0)}));
  for (const Bytes& format : {noWidth, zeroWidth}) {
    for (const Bytes& bytes : {cat({format, varintField(2, 1080), varintField(3, 2340)}),
                               cat({varintField(2, 1080), varintField(3, 2340), format})}) {
      const auto image = decodeImage(bytes);
      ASSERT_TRUE(image);
      EXPECT_EQ(image->width, 1080u);
      EXPECT_EQ(image->height, 2340u);
    }
  }
}

TEST(DecodeImage, ReadsEachFieldAndSkipsWhatItDoesNotKnow) {
  const Bytes rotation = lengthField(2, cat({varintField(1, 3), varintField(7, 99)}));
  const struct {
    const char* name;
    Bytes bytes;
    std::function<void(const Image&)> check;
  } cases[] = {
      {"all fields",
       cat({lengthField(1, cat({varintField(1, 1), rotation, varintField(3, 4), varintField(4, 2)})),
            lengthField(4, Bytes{1, 2, 3, 4, 5, 6, 7, 8}), varintField(5, 42),
            varintField(6, 1700000000123456ull)}),
       [](const Image& image) {
         EXPECT_EQ(image.width, 4u);
         EXPECT_EQ(image.height, 2u);
         EXPECT_EQ(image.rotation, 3u);
         EXPECT_EQ(image.image, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
         EXPECT_EQ(image.seq, 42u);
         EXPECT_EQ(image.timestampUs, 1700000000123456ull);
       }},
      {"only image bytes", lengthField(4, Bytes(8, 0xAB)),
       [](const Image& image) {
         EXPECT_EQ(image.width, 0u);
         EXPECT_EQ(image.height, 0u);
         EXPECT_EQ(image.image, Bytes(8, 0xAB));
       }},
      {"later image bytes replace earlier", cat({lengthField(4, Bytes{1}), lengthField(4, Bytes{2, 3})}),
       [](const Image& image) { EXPECT_EQ(image.image, (Bytes{2, 3})); }},
      {"unknown fields are skipped by wire type",
       cat({tag(9, 5), Bytes{1, 2, 3, 4}, tag(10, 1), Bytes(8, 0xFF), lengthField(11, Bytes{9, 9}),
            varintField(12, 300), varintField(5, 7)}),
       [](const Image& image) { EXPECT_EQ(image.seq, 7u); }},
      // Field 5 as fixed32 is skipped, then field 5 as a varint counts.
      {"known field with another wire type is skipped", cat({tag(5, 5), Bytes{1, 0, 0, 0}, varintField(5, 8)}),
       [](const Image& image) { EXPECT_EQ(image.seq, 8u); }},
      {"32-bit fields keep their low bits",
       cat({varintField(5, 0x1'0000'0005ull), varintField(2, 0xFFFF'FFFF'0000'0010ull)}),
       [](const Image& image) {
         EXPECT_EQ(image.seq, 5u);
         EXPECT_EQ(image.width, 16u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = decodeImage(c.bytes);
    ASSERT_TRUE(image);
    c.check(*image);
  }
}

struct BadCase {
  const char* name;
  Bytes bytes;
  DecodeError error;
};

class DecodeImageFailure : public ::testing::TestWithParam<BadCase> {};

TEST_P(DecodeImageFailure, GivesTheErrorAndNoImage) {
  DecodeError error{};
  EXPECT_FALSE(decodeImage(GetParam().bytes, &error));
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeImageFailure,
    ::testing::Values(
        BadCase{"wire_type_3", {0x0B}, DecodeError::badWireType},
        BadCase{"wire_type_4", {0x0C}, DecodeError::badWireType},
        BadCase{"wire_type_6", {0x2E}, DecodeError::badWireType},
        BadCase{"wire_type_7_nested", {0x0A, 0x01, 0x0F}, DecodeError::badWireType},
        BadCase{"ends_inside_varint", {0x28, 0x80}, DecodeError::truncated},
        BadCase{"ends_inside_tag", {0x80}, DecodeError::truncated},
        BadCase{"image_length_past_end", {0x22, 0x09, 1, 2, 3, 4, 5, 6, 7, 8}, DecodeError::truncated},
        BadCase{"eleven_byte_varint",
                {0x28, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
                DecodeError::truncated},
        BadCase{"negative_length",
                {0x22, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00},
                DecodeError::truncated},
        BadCase{"fixed32_short", {0x4D, 1, 2, 3}, DecodeError::truncated},
        BadCase{"fixed64_short", {0x49, 1, 2, 3, 4, 5, 6, 7}, DecodeError::truncated},
        BadCase{"nested_format_past_end", {0x0A, 0x05, 0x18}, DecodeError::truncated},
        BadCase{"rotation_truncated", {0x0A, 0x03, 0x12, 0x01, 0x08}, DecodeError::truncated}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Varint, TenByteValuesReadBack) {
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 0xFFFF'FFFFull, 1ull << 63, ~0ull}) {
    Bytes b;
    varint(b, v);
    Reader reader(b);
    EXPECT_EQ(reader.varint(), v);
    EXPECT_TRUE(reader.atEnd());
  }
  Bytes max;
  varint(max, ~0ull);
  EXPECT_EQ(max.size(), 10u);
}

TEST(Reader, LengthDelimitedGivesTheSubRange) {
  const Bytes b = {0x03, 7, 8, 9, 0x05};
  Reader reader(b);
  const auto sub = reader.lengthDelimited();
  ASSERT_TRUE(sub);
  EXPECT_EQ(Bytes(sub->begin(), sub->end()), (Bytes{7, 8, 9}));
  EXPECT_EQ(reader.varint(), 5u);
  EXPECT_FALSE(reader.lengthDelimited());
}

TEST(DecodeImage, RoundTripOfLargeImage) {
  Bytes pixels(5 * 1024 * 1024);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  const Bytes bytes = cat({lengthField(1, cat({varintField(3, 1280), varintField(4, 1024)})),
                           lengthField(4, pixels)});
  const auto image = decodeImage(bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->image, pixels);
}

}  // namespace
}  // namespace lumend::proto

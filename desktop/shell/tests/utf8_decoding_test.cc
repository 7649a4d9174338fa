#include "platform/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk {
namespace {

TEST(Utf8Decoding, ValidatesStrictly) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},            // U+FFFD itself
      {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF
      {"\xff", false},
      {"\xc0\xaf", false},               // overlong "/"
      {"\xe0\x80\xaf", false},           // overlong
      {"\xed\xa0\x80", false},           // a surrogate
      {"\xf4\x90\x80\x80", false},       // past U+10FFFF
      {"\xc3", false},                   // cut short
      {"a\xe2\x82", false},
      {std::string("nul\0ok", 6), true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8Decoding, ReplacesEachMaximalInvalidSubsequenceOnce) {
  EXPECT_EQ(lossyUtf8("a\xe2\x82z"), "a\xef\xbf\xbdz");                    // one for a cut-short sequence
  EXPECT_EQ(lossyUtf8("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");             // one per stray byte
  EXPECT_EQ(lossyUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(lossyUtf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(encodeUtf8(decodeUtf8("x\xf0\x9f\x98\x80y")), "x\xf0\x9f\x98\x80y");
  EXPECT_EQ(decodeUtf8("\xf0\x9f\x98\x80"), std::u32string(1, U'\U0001F600'));
}

}  // namespace
}  // namespace zelk

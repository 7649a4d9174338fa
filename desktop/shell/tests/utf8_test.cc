#include "files/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::utf8 {
namespace {

TEST(Utf8, ValidatesStrictly) {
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
  for (const auto& c : cases) EXPECT_EQ(isValid(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, ReplacesEachMaximalInvalidSubsequenceOnce) {
  EXPECT_EQ(lossy("a\xe2\x82z"), "a\xef\xbf\xbdz");                    // one for a cut-short sequence
  EXPECT_EQ(lossy("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");             // one per stray byte
  EXPECT_EQ(lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(lossy("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(encode(decode("x\xf0\x9f\x98\x80y")), "x\xf0\x9f\x98\x80y");
  EXPECT_EQ(decode("\xf0\x9f\x98\x80"), std::u32string(1, U'\U0001F600'));
}

}  // namespace
}  // namespace zelk::utf8

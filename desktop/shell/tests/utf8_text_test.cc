#include "platform/utf8_text.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

const Utf8Case kUtf8Cases[] = {
    {"Ascii", "abc", true, "abc"},
    {"FourBytes", "a\xF0\x9F\x98\x80", true, "a\xF0\x9F\x98\x80"},
    {"TruncatedIsOneReplacement", "a\xF0\x9F\x98" "b", false, "a\xEF\xBF\xBD" "b"},
    {"OverlongIsTwoReplacements", "\xC0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"Surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"BeyondUnicode", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"LoneContinuation", "x\x80y", false, "x\xEF\xBF\xBDy"},
    {"NulIsText", std::string("a\0b", 3), true, std::string("a\0b", 3)},
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, ValidityAndLossyDecoding) {
  EXPECT_EQ(isValidUtf8(GetParam().bytes), GetParam().valid);
  EXPECT_EQ(lossyUtf8(GetParam().bytes), GetParam().lossy);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Whitespace, TrimsAndSplitsAtUnicodeWhiteSpace) {
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR and the ASCII controls all count.
  EXPECT_EQ(trimWhitespace("\xC2\xA0 \t a b\r\n\xE3\x80\x80"), "a b");
  EXPECT_EQ(trimWhitespace(" \n\t"), "");
  EXPECT_EQ(splitWhitespace("  one\xE2\x80\xA8two\x0B three  "), (std::vector<std::string_view>{"one", "two", "three"}));
  EXPECT_TRUE(splitWhitespace("").empty());
  // ZERO WIDTH SPACE is not white space.
  EXPECT_EQ(splitWhitespace("a\xE2\x80\x8B" "b").size(), 1u);
}

}  // namespace
}  // namespace zelk

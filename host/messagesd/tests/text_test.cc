#include "base/text.h"
#include "tests/support/attachment_fixtures.h"

#include <gtest/gtest.h>

namespace messagesd::text {
namespace {

using testing_support::repeat;

const std::string kDecomposedE = "e\xCC\x81";  // e + U+0301
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ sequence

TEST(TextTest, CountsUserPerceivedCharacters) {
  struct Case { std::string text; size_t count; } cases[] = {
      {"", 0}, {"abc", 3}, {kDecomposedE, 1}, {"caf\xC3\xA9", 4}, {kFamily, 1}, {"\r\n", 1}, {"a" + kFamily + "b", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(characterCount(c.text), c.count) << c.text;
}

TEST(TextTest, LimitCutsToMaxMinusOneAndEllipsis) {
  std::string long4001 = repeat(kDecomposedE, 4001);
  std::string cut = limitCharacters(long4001, 4000);
  EXPECT_EQ(cut, repeat(kDecomposedE, 3999) + "\xE2\x80\xA6");
  EXPECT_EQ(characterCount(cut), 4000u);
  std::string exact = repeat(kDecomposedE, 4000);
  EXPECT_EQ(limitCharacters(exact, 4000), exact);
  // A cluster is never split: the emoji sequence stays whole or goes whole.
  EXPECT_EQ(limitCharacters("ab" + kFamily + "cd", 4), "ab" + kFamily + "\xE2\x80\xA6");
}

TEST(TextTest, WithoutCutCodePointDropsOnlyASequenceEndedEarly) {
  struct Case { std::string in, out; } cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xC3", "caf"},
      {"a\xF0\x9F\x98", "a"},
      {"a\xE2\x80", "a"},
      {"a\xFF", "a\xFF"},        // never a sequence: left for the repair
      {"a\xC3\x28", "a\xC3\x28"},  // broken, not cut
      {"\x80", "\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutCutCodePoint(c.in), c.out) << c.in;
}

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceAndLineBreaks) {
  EXPECT_EQ(trim(" \t\n\r\xC2\xA0\xE2\x80\x83hi there\xE2\x80\xA8\n "), "hi there");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim("x"), "x");
}

TEST(TextTest, FoldIgnoresCaseAndDiacritics) {
  struct Case { std::string hay, needle; bool found; } cases[] = {
      {"Caf\xC3\xA9 au lait", "cafe", true},
      {"CAFE", "cafe", true},
      {"caf" + kDecomposedE, "CAF\xC3\x89", true},
      {"Stra\xC3\x9F" "e", "STRASSE", true},
      {"na\xC3\xAFve", "naive", true},
      {"coffee", "cafe", false},
      // Every combining mark goes: spacing (U+0903) and enclosing (U+20DD) ones too.
      {"ca\xE0\xA4\x83" "fe", "cafe", true},
      {"ca\xE2\x83\x9D" "fe", "cafe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(containsFolded(c.hay, c.needle), c.found) << c.hay << " / " << c.needle;
}

TEST(TextTest, RepairsIllFormedUtf8) {
  EXPECT_TRUE(isValidUtf8("caf\xC3\xA9"));
  EXPECT_FALSE(isValidUtf8("a\xC3"));
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(repairUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(TextTest, NumericTypeCoversOtherScriptsAndNumerals) {
  EXPECT_TRUE(isNumber(U'7'));
  EXPECT_TRUE(isNumber(U'\u0663'));  // Arabic-Indic three
  EXPECT_TRUE(isNumber(U'\u00BD'));  // one half
  EXPECT_FALSE(isNumber(U'x'));
  EXPECT_FALSE(isNumber(U'+'));
}

TEST(TextTest, CleanTextDropsPlaceholdersAndBlankResults) {
  struct Case { std::optional<std::string> in, out; } cases[] = {
      {std::nullopt, std::nullopt},
      {"\xEF\xBF\xBC \n", std::nullopt},
      {" a\xEF\xBF\xBD" "b ", "ab"},
      {"\xEF\xBF\xBChello\xEF\xBF\xBC", "hello"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.in), c.out);
}

}  // namespace
}  // namespace messagesd::text

/*
 * Checks three things: how Handles::key normalises a handle, how Handles::isShortCode classifies
 * one, and how Visibility decides whether a chat or one sender's message is shown. Visibility gets
 * allow and block lists and compares them with a chat's guid, its participants and an optional
 * sender. Phone numbers written in other notations are expected to match, so these lists hold
 * normalised keys rather than raw text.
 */
#include "store/handles.h"

#include <gtest/gtest.h>

namespace messagesd {
namespace {

TEST(HandlesTest, KeyNormalisesPhoneNumbersAddressesAndOddSeparators) {
  // Digits with spaces, parentheses, dashes, dots or a leading + reduce to their last ten digits:
  // "+44 20 7946 0958" gives "2079460958". An extension, slashes, a tel: prefix or non-ASCII
  // digits leave the text as it is. Other handles are trimmed and lowercased.
  struct Case { std::string handle, key; } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"+44 20 7946 0958", "2079460958"},
      {"+1 (555) 123-4567", "5551234567"},
      {"5551234567", "5551234567"},
      {"555.123.4567", "5551234567"},
      {"+15551234567", "5551234567"},
      {"555-1234", "5551234"},
      {"123456", "123456"},
      {"1234567", "1234567"},
      {"555-123-4567 x89", "555-123-4567 x89"},
      {"555/123/4567", "555/123/4567"},
      {"tel:+15551234567", "tel:+15551234567"},
      {"Jane.Doe@Example.COM\n", "jane.doe@example.com"},
      {"iMessage;-;+15551234567", "imessage;-;+15551234567"},
      {"\u0665\u0665\u0665\u0661\u0662\u0663\u0664", "\u0665\u0665\u0665\u0661\u0662\u0663\u0664"},
      {"BANK", "bank"},
  };
  for (const auto& c : cases) EXPECT_EQ(Handles::key(c.handle), c.key) << "[" << c.handle << "]";
}

TEST(HandlesTest, ShortCodes) {
  // Three and five digits pass, but two and seven do not. Sixteen letters pass, but seventeen do
  // not. Surrounding spaces are trimmed, while an inner space, an @ or punctuation alone fail.
  struct Case { std::string handle; bool shortCode; } cases[] = {
      {"12345", true},  {"12", false},      {"1234567", false},         {"AMAZON", true},
      {"My Bank", false}, {"ABCDEFGHIJKLMNOPQ", false}, {"ABCDEFGHIJKLMNOP", true}, {"a@b.c", false},
      {"+-()", false},  {" 123 ", true},    {"Info-24", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Handles::isShortCode(c.handle), c.shortCode) << c.handle;
}

struct VisCase {
  const char* name;
  std::vector<std::string> allow, block;
  std::string chat;
  std::vector<std::string> participants;
  // nullopt asks about the chat; a value asks about that sender's message.
  std::optional<std::string> sender;
  bool shown;
};

TEST(VisibilityTest, AllowAndBlockCases) {
  const std::string direct = "iMessage;-;+15551234567";
  const std::string group = "iMessage;+;chat123";
  VisCase cases[] = {
      {"everything shown", {}, {}, group, {"+15550000000"}, std::nullopt, true},
      {"allowed number in another notation", {"(555) 123-4567"}, {}, direct, {"+15551234567"}, std::nullopt, true},
      {"allowed member shows a group", {"5551234567"}, {}, group, {"a@b.com", "+1 555 123 4567"}, std::nullopt, true},
      {"nobody allowed", {"5551234567"}, {}, group, {"a@b.com", "+15550000000"}, std::nullopt, false},
      {"guid allowed", {group}, {}, group, {"a@b.com"}, std::nullopt, true},
      {"blocked 1:1", {}, {"555-123-4567"}, direct, {"+15551234567"}, std::nullopt, false},
      {"blocked member keeps group", {}, {"5551234567"}, group, {"+15551234567", "a@b.com"}, std::nullopt, true},
      {"blocked member's message hidden", {}, {"5551234567"}, group, {"+15551234567", "a@b.com"},
       "+15551234567", false},
      {"other member's message shown", {}, {"5551234567"}, group, {"+15551234567", "a@b.com"}, "A@B.com", true},
      {"allowed and blocked guid", {group}, {group}, group, {}, std::nullopt, false},
      {"no participants, open", {}, {}, group, {}, std::nullopt, true},
      {"no participants, allow list", {"a@b.com"}, {}, group, {}, std::nullopt, false},
      {"allow holds only empty text", {""}, {}, group, {"a@b.com"}, std::nullopt, false},
      {"empty key allowed", {""}, {}, group, {" "}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    Visibility v(c.allow, c.block);
    EXPECT_EQ(v.shows(c.chat, c.participants, c.sender), c.shown) << c.name;
  }
}

TEST(VisibilityTest, AllShowsEverythingAndValuesCompareBySets) {
  EXPECT_TRUE(Visibility::all().shows("x", {"y"}, "z"));
  // Equality compares the normalised key sets, not the raw text.
  EXPECT_EQ(Visibility({"+1 555 123 4567"}, {}), Visibility({"5551234567"}, {}));
  // The same key in the allow list and in the block list makes values that differ.
  EXPECT_FALSE(Visibility({"a"}, {}) == Visibility({}, {"a"}));
}

}  // namespace
}  // namespace messagesd

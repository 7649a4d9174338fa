#include "platform/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk {
namespace {

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(JsonDepth, OnlyNestingPastTheBoundCountsAndBracketsInStringsDoNot) {
  const int bound = kMaxJsonDepth;
  const struct {
    const char* name;
    std::string text;
    bool tooDeep;
  } cases[] = {
      {"arrays at the bound", repeated("[", bound) + repeated("]", bound), false},
      {"arrays one past it", repeated("[", bound + 1) + repeated("]", bound + 1), true},
      {"objects one past it", repeated("{\"a\":", bound + 1) + "1" + repeated("}", bound + 1), true},
      {"siblings never nest", repeated(repeated("[", bound / 2 + 1) + repeated("]", bound / 2 + 1), 3), false},
      {"brackets in a string", "[\"" + repeated("[", 2 * bound) + "\"]", false},
      {"an escaped quote keeps the string open", "\"\\\"" + repeated("[", 2 * bound) + "\"", false},
      {"an escaped backslash ends it", "\"\\\\\"" + repeated("[", bound + 1), true},
  };
  for (const auto& c : cases) EXPECT_EQ(nestedTooDeep(c.text), c.tooDeep) << c.name;
}

}  // namespace
}  // namespace zelk

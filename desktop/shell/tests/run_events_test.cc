#include "app/run_events.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(UrlArguments, PicksTheArgumentsThatAreUrls) {
  EXPECT_EQ(urlArguments({"--background", "file:///tmp/a", "plain.txt", "https://x.example/", "-v", "1:2",
                          "c:", "a+b-c.d:rest"}),
            (std::vector<std::string>{"file:///tmp/a", "https://x.example/", "c:", "a+b-c.d:rest"}));
  EXPECT_TRUE(urlArguments({":nothing", "", "--verify-update"}).empty());
}

TEST(ExitAllowed, OnlyWithACodeOrWhileQuitting) {
  EXPECT_FALSE(exitAllowed(std::nullopt, false));
  EXPECT_TRUE(exitAllowed(std::nullopt, true));
  EXPECT_TRUE(exitAllowed(0, false));
  EXPECT_TRUE(exitAllowed(1, true));
}

}  // namespace
}  // namespace zelk

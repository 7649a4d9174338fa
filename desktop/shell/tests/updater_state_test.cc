#include "updates/updater_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "app_handle.h"
#include "tests/support/fake_shell.h"

namespace zelk::updates {
namespace {

struct MenuCase {
  Phase phase;
  const char* wire;
  const char* line;
};

TEST(MenuText, EveryPhaseHasItsWireNameAndMenuLine) {
  const MenuCase cases[] = {
      {Phase::idle(), "idle", "Zelk 0.1.34 \u00b7 up to date"},
      {Phase::checking(), "checking", "Checking for updates\u2026"},
      {Phase::upToDate(), "uptodate", "Zelk 0.1.34 \u00b7 up to date"},
      {Phase::downloading(0), "downloading", "Downloading update\u2026 0%"},
      {Phase::downloading(7), "downloading", "Downloading update\u2026 7%"},
      {Phase::downloading(100), "downloading", "Downloading update\u2026 100%"},
      // The ready line names the new version; the running one does not appear.
      {Phase::ready("0.1.35"), "ready", "Update 0.1.35 ready \u00b7 installs when Zelk is idle"},
      {Phase::installing(), "installing", "Installing update\u2026"},
      // The failure message goes to the host only, never to the menu.
      {Phase::failed("codesign rejected the update: invalid signature"), "failed",
       "Update failed. Choose Check for updates to try again."},
      {Phase::failed(""), "failed", "Update failed. Choose Check for updates to try again."},
  };
  for (const MenuCase& c : cases) {
    EXPECT_STREQ(wireName(c.phase), c.wire) << c.line;
    EXPECT_EQ(menuText(c.phase, "0.1.34"), c.line);
  }
}

TEST(MenuText, TextsUseTheEllipsisAndMiddleDotCharacters) {
  EXPECT_EQ(menuText(Phase::checking(), "x"), "Checking for updates\xE2\x80\xA6");
  EXPECT_EQ(menuText(Phase::idle(), "1.0.0"), "Zelk 1.0.0 \xC2\xB7 up to date");
}

TEST(Phase, TagOrderIsTheDeclaredOrder) {
  EXPECT_EQ(static_cast<int>(Phase::idle().tag()), 0);
  EXPECT_EQ(static_cast<int>(Phase::downloading(3).tag()), 3);
  EXPECT_EQ(static_cast<int>(Phase::failed("x").tag()), 6);
  EXPECT_NE(Phase::ready("1.0.0"), Phase::ready("1.0.1"));
  EXPECT_NE(Phase::idle(), Phase::upToDate());
}

TEST(Channel, ReadsOnlyTheTwoExactNames) {
  struct Case {
    const char* json;
    std::optional<Channel> expected;
  };
  const Case cases[] = {
      {R"("stable")", Channel::Stable},
      {R"("beta")", Channel::Beta},
      {R"({"beta": null})", Channel::Beta},
      {R"({"stable": null})", Channel::Stable},
      {R"("Beta")", std::nullopt},
      {R"("")", std::nullopt},
      {R"(1)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"beta": 1})", std::nullopt},
      {R"({"beta": null, "stable": null})", std::nullopt},
      {R"(["beta"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(channelFromJson(nlohmann::json::parse(c.json)), c.expected) << c.json;
  }
  EXPECT_STREQ(channelName(Channel::Stable), "stable");
  EXPECT_STREQ(channelName(Channel::Beta), "beta");
}

class SetPhaseTest : public ::testing::Test {
 protected:
  SetPhaseTest() : app(Config{}, shell) { app.setUpdaterState(std::make_shared<UpdaterState>()); }
  testing::FakeShell shell;
  App app;
};

TEST_F(SetPhaseTest, StartsIdleAndReplacesOnlyThePhase) {
  UpdaterState& state = app.updaterState();
  EXPECT_EQ(state.phase.get(), Phase::idle());
  state.usage.set("v=1;a");
  setPhase(app, Phase::ready("0.1.35"));
  setPhase(app, Phase::ready("0.1.35"));
  EXPECT_EQ(state.phase.get(), Phase::ready("0.1.35"));
  EXPECT_EQ(state.usage.get(), "v=1;a");
  EXPECT_FALSE(state.pending.get().has_value());
  EXPECT_FALSE(state.checked.get().has_value());
  EXPECT_FALSE(state.setChannel.get().has_value());
}

TEST_F(SetPhaseTest, OnlyOneOfTwoRacingTakersGetsThePendingUpdate) {
  UpdaterState& state = app.updaterState();
  Pending pending;
  pending.update.version = "0.1.35";
  pending.bytes = {1, 2, 3};
  state.pending.set(std::move(pending));
  std::optional<Pending> a, b;
  std::thread first([&] { a = state.takePending(); });
  std::thread second([&] { b = state.takePending(); });
  first.join();
  second.join();
  EXPECT_NE(a.has_value(), b.has_value());
  const Pending& taken = a ? *a : *b;
  EXPECT_EQ(taken.update.version, "0.1.35");
  EXPECT_EQ(taken.bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(state.pending.get().has_value());
}

}  // namespace
}  // namespace zelk::updates

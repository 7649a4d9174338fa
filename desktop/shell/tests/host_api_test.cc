#include "setup/host_api.h"

#include <gtest/gtest.h>

#include "fake_tool.h"
#include "host/host.h"
#include "setup/setup_driver.h"

namespace zelk {
namespace {

using testing::FakeTool;
using testing::ScratchFolder;
using Args = std::vector<std::string>;

Config configFor(const std::string& cv, bool live, bool fake = false) {
  Config config;
  config.cvBin = cv;
  config.live = live;
  if (fake) config.fakeStream = "";
  return config;
}

TEST(RunApi, PreviewAddsTheFlagAndTheBodyGoesToStandardInput) {
  ScratchFolder dir;
  FakeTool cv(dir.path(), "cv", "cat > \"$input\"; echo '{\"ok\":true}'");
  struct Case {
    bool live, fake;
    Args args;
  } cases[] = {
      {true, false, {"keys", "api", "status"}},
      {false, false, {"keys", "api", "status", "--preview"}},
      {true, true, {"keys", "api", "status", "--preview"}},
  };
  for (const auto& c : cases) {
    CommandResult r = runApi(configFor(cv.path(), c.live, c.fake), "keys", "status", nlohmann::ordered_json::object());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.dump(), "{\"ok\":true}");
    EXPECT_EQ(cv.args(), c.args);
    EXPECT_EQ(cv.input(), "{}");
  }
}

TEST(RunApi, RefusalsRunNothing) {
  ScratchFolder dir;
  FakeTool cv(dir.path(), "cv", "cat > /dev/null; echo '{}'");
  struct Case {
    std::string area, op;
    nlohmann::ordered_json body;
    std::string error;
  } cases[] = {
      {"phone", "reset", nlohmann::ordered_json::object(), "reset is preview-only"},
      {"ai", "Get", nlohmann::ordered_json::object(), "unsupported ai op Get"},
      {"messages", "status", nlohmann::ordered_json::array(), "the body must be a JSON object"},
      {"mail", "status", nlohmann::ordered_json::object(), "unsupported area mail"},
  };
  for (const auto& c : cases) {
    CommandResult r = runApi(configFor(cv.path(), true), c.area, c.op, c.body);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_FALSE(cv.ran());
}

TEST(RunApi, EveryOperationOfEachAreaRunsAndNearMissesAreRefused) {
  ScratchFolder dir;
  FakeTool cv(dir.path(), "cv", "cat > /dev/null; echo '{}'");
  const std::pair<std::string, Args> areas[] = {
      {"ai", {"get", "detect", "models", "setKey", "addCustom", "test", "choose", "setAdvanced", "reset", "chatgptSignIn",
              "chatgptSignOut", "chatgptUse"}},
      {"keys", {"status", "save", "remove", "recheck"}},
      {"messages", {"status", "install", "reveal", "contacts", "enable", "own-addresses", "send-test"}},
      {"phone", {"status", "connect", "search", "buy", "release", "outbound", "disconnect", "reset"}},
  };
  for (const auto& [area, ops] : areas) {
    for (const auto& op : ops) {
      CommandResult r = runApi(configFor(cv.path(), false), area, op, nlohmann::ordered_json::object());
      ASSERT_TRUE(r.ok) << area << " " << op << ": " << r.error;
      EXPECT_EQ(cv.args(), (Args{area, "api", op, "--preview"}));
    }
  }
  const std::pair<std::string, std::string> misses[] = {
      {"ai", "chatgptsignin"}, {"ai", "status"},     {"keys", "Status"},   {"messages", "open_settings"},
      {"messages", "ownAddresses"}, {"phone", "get"}, {"phone", "status "}, {"keys", ""},
  };
  for (const auto& [area, op] : misses) {
    EXPECT_EQ(runApi(configFor(cv.path(), false), area, op, nlohmann::ordered_json::object()).error,
              "unsupported " + area + " op " + op);
  }
  EXPECT_EQ(runApi(configFor(cv.path(), false), "AI", "get", nlohmann::ordered_json::object()).error,
            "unsupported area AI");
}

// Linux has no Full Disk Access pane for the host to open; the page shows why instead.
TEST(RunApi, FullDiskAccessSettingsAnswerWhyWithoutTheTool) {
  ScratchFolder dir;
  FakeTool cv(dir.path(), "cv", "cat > /dev/null; echo '{\"ok\":true}'");
  for (bool live : {true, false}) {
    CommandResult r = runApi(configFor(cv.path(), live), "messages", "open-settings", nlohmann::ordered_json::object());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kNoFullDiskAccessSetting);
  }
  EXPECT_FALSE(cv.ran());
  EXPECT_EQ(runApi(configFor(cv.path(), true), "messages", "open-settings", nlohmann::ordered_json::array()).error,
            "the body must be a JSON object");
}

TEST(RunApi, ResetRunsInPreviewAndForTheAiAreaWhenLive) {
  ScratchFolder dir;
  FakeTool cv(dir.path(), "cv", "cat > /dev/null; echo '{}'");
  ASSERT_TRUE(runApi(configFor(cv.path(), false), "phone", "reset", nlohmann::ordered_json::object()).ok);
  EXPECT_EQ(cv.args(), (Args{"phone", "api", "reset", "--preview"}));
  ASSERT_TRUE(runApi(configFor(cv.path(), true), "ai", "reset", nlohmann::ordered_json::object()).ok);
  EXPECT_EQ(cv.args(), (Args{"ai", "api", "reset"}));
}

TEST(RunApi, AnswerIsTheLastLineThatBeginsWithABrace) {
  ScratchFolder dir;
  struct Case {
    std::string script;
    bool ok;
    std::string expected;  // the answer's JSON, or the start of the error
  } cases[] = {
      {"echo '{\"a\":1}'; echo done; echo '  {\"b\":2}'; echo", true, "{\"b\":2}"},
      {"echo '{\"a\":1}'; echo '{broken'", false, "[json.exception.parse_error"},
      {"echo '{\"a\":1}'; exit 3", true, "{\"a\":1}"},
      // An em space before the brace picks the line, which the JSON parser then refuses.
      {"echo '{\"a\":1}'; printf '\\342\\200\\203{\"c\":3}\\n'", false, "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    FakeTool cv(dir.path(), "cv", "cat > /dev/null; " + c.script);
    CommandResult r = runApi(configFor(cv.path(), true), "ai", "get", nlohmann::ordered_json::object());
    ASSERT_EQ(r.ok, c.ok) << c.script << " " << r.error;
    if (c.ok) EXPECT_EQ(r.value.dump(), c.expected);
    else EXPECT_EQ(r.error.rfind(c.expected, 0), 0u) << r.error;
  }
}

TEST(RunApi, NoAnswerLogsTheLastErrorLineCutTo200Characters) {
  ScratchFolder dir;
  FakeTool cv(dir.path(), "cv", "cat > /dev/null; echo first >&2; echo 'last problem' >&2");
  ::testing::internal::CaptureStderr();
  CommandResult r = runApi(configFor(cv.path(), true), "keys", "status", nlohmann::ordered_json::object());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "cv keys api status gave no answer: last problem\n");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Zelk didn't answer. Try again.");

  FakeTool chatty(dir.path(), "cv2", "cat > /dev/null; printf '%0300d\\n' 0 >&2");
  ::testing::internal::CaptureStderr();
  runApi(configFor(chatty.path(), true), "keys", "status", nlohmann::ordered_json::object());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "cv keys api status gave no answer: " + std::string(200, '0') + "\n");
}

TEST(RunApi, ToolThatStopsReadingBeforeTheBodyFailsWithTheWriteError) {
  ScratchFolder dir;
  FakeTool cv(dir.path(), "cv", "exec 0<&-; echo '{}'");
  nlohmann::ordered_json big = {{"pad", std::string(1 << 20, 'x')}};
  CommandResult r = runApi(configFor(cv.path(), true), "ai", "get", big);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Broken pipe (os error 32)");
}

TEST(RunApi, ToolRunsWithTheGuiPath) {
  ScratchFolder dir;
  FakeTool cv(dir.path(), "cv", "cat > /dev/null; printf '%s' \"$PATH\" > \"$input\"; echo '{}'");
  ASSERT_TRUE(runApi(configFor(cv.path(), true), "keys", "status", nlohmann::ordered_json::object()).ok);
  EXPECT_EQ(cv.input(), guiPath());
}

TEST(RunApi, ToolThatCannotStart) {
  ::testing::internal::CaptureStderr();
  CommandResult r = runApi(configFor("/nonexistent/cv", true), "ai", "get", nlohmann::ordered_json::object());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "couldn't start /nonexistent/cv: No such file or directory (os error 2)\n");
  EXPECT_EQ(r.error, kToolDidNotStart);
}

}  // namespace
}  // namespace zelk

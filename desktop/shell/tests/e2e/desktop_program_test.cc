// The real zelk-desktop program, end to end: real windows and pages under a virtual X server, a
// private session bus, a fresh home and data folder, and a fake `cv`. The pages tell what they show
// through their "UI[screen] text" reports on standard error (ZELK_UI_REPORT=1); the fake tool tells
// how the app ran it and what the pages asked the host.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_values.h"
#include "desktop_run.h"
#include "eventually.h"
#include "fake_cv.h"
#include "scratch_folder.h"

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Generous: the first page of a run waits for the web process to start on a loaded machine.
constexpr auto kPageLimit = kPatience;

// A report line of `screen` holding every one of `parts`.
auto reportOf(const std::string& screen, std::vector<std::string> parts) {
  return [screen, parts = std::move(parts)](const std::string& line) {
    if (line.rfind("UI[" + screen + "] ", 0) != 0) return false;
    return std::all_of(parts.begin(), parts.end(),
                       [&](const std::string& part) { return line.find(part) != std::string::npos; });
  };
}

bool anyReport(const std::string& line) { return line.rfind("UI[", 0) == 0; }

// A dry check that finds the Mac ready and one of two listed steps in place.
const std::vector<std::string> kDryCheck = {
    R"({"type":"setup.start","mode":"dry-run","steps":[{"id":"preflight","title":"This Mac","kind":"check"},)"
    R"({"id":"android-licenses","title":"License","kind":"install"}]})",
    R"({"type":"step.check","step":"preflight","status":"done","detail":"Fake test CPU; 16 GB memory"})",
    R"({"type":"step.check","step":"android-licenses","status":"todo"})",
    R"({"type":"setup.done","facts":{}})",
};

const char* const kMain = R"({"conv":"c-main","kind":"main","status":"working","state":"idle"})";

// A host with a main chat and one task; opening a conversation shows an empty timeline.
std::vector<FakeCv::Answer> chatHost() {
  return {
      {"conv.list", std::string(R"({"conversations":[)") + kMain +
                        R"(,{"conv":"c-task","kind":"task","title":"Water the plants","status":"working","state":"idle"}]})"},
      {"conv.open", std::string(R"({"conv":)") + kMain +
                        R"(,"history":{"events":[],"from":0,"more":false},"pending":{"approvals":[],"asks":[]}})"},
      {"conv.close", "{}"},
      {"client.state", "{}"},
  };
}

class DesktopProgram : public ::testing::Test {
 protected:
  DesktopProgram() {
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
  }

  void useHost(const std::vector<std::string>& setupLines, const std::vector<FakeCv::Answer>& answers) {
    cv_ = std::make_unique<FakeCv>(scratch_.path(), setupLines, answers);
  }

  // Every run ends with its test; a sanitizer build's report on its standard error fails the test.
  void TearDown() override {
    for (auto& run : runs_) {
      run->end();
      const auto lines = run->errors().lines();
      EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("runtime error:") != std::string::npos || line.find("Sanitizer") != std::string::npos;
      })) << run->errorText();
    }
  }

  // The program with the test's home, data folder, fake tool and bus; `extra` adds NAME=VALUE.
  ProgramRun& start(const std::vector<std::string>& extra, const std::vector<std::string>& args = {}) {
    if (!cv_) useHost(kDryCheck, {});
    std::vector<std::string> environment = {
        "HOME=" + home_.string(),
        "CV_STATE=" + (scratch_ / "state").string(),
        "ZELK_CV=" + cv_->path().string(),
        "ZELK_UI_REPORT=1",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "LIBGL_ALWAYS_SOFTWARE=1",
        "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
        "XDG_RUNTIME_DIR=" + runtime_.string(),
        "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
        "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
        "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
        "NO_AT_BRIDGE=1",
        // Whatever the caller's shell holds must not choose the first window or the mode.
        "ZELK_SCREEN", "ZELK_PREVIEW", "ZELK_FAKE_STREAM", "ZELK_ALLOW_APPLY", "ZELK_CAPTURE",
    };
    environment.insert(environment.end(), extra.begin(), extra.end());
    auto& run = *runs_.emplace_back(std::make_unique<ProgramRun>(ZELK_DESKTOP_PROGRAM, environment, args));
    EXPECT_TRUE(run.started()) << run.startError();
    return run;
  }

  ScratchFolder scratch_;
  PrivateBus bus_;
  fs::path home_ = scratch_ / "home";
  fs::path runtime_ = scratch_ / "runtime";
  std::unique_ptr<FakeCv> cv_;
  std::vector<std::unique_ptr<ProgramRun>> runs_;
};

// The first window a start opens, the report its page gives, the runs of the host tool and the
// first requests its bridge received (each op's first request, in this order, with its body).
struct FirstWindowCase {
  const char* name;
  std::optional<std::string> screen;  // ZELK_SCREEN
  std::vector<FakeCv::Answer> host;
  std::string reportScreen;
  std::vector<std::string> reportParts;
  std::vector<std::vector<std::string>> runs;
  std::vector<std::pair<std::string, json>> requests;
};

void PrintTo(const FirstWindowCase& c, std::ostream* out) { *out << c.name; }

const std::vector<std::vector<std::string>> kDryCheckRun = {{"setup", "--json"}};
const std::vector<std::vector<std::string>> kBridgeRun = {{"bridge", "--name", "Mac"}};

std::vector<FirstWindowCase> firstWindowCases() {
  return {
      // No launch-agent file: the setup window at "welcome", filled by the dry check.
      {"Welcome", std::nullopt, {}, "welcome",
       {"Welcome to Zelk", "✓ Ready Fake test CPU", "16 GB memory.",
        "1 of 2 parts are already in place. Setup does the rest.", "PREVIEW", "[next enabled]"},
       kDryCheckRun, {}},
      // A setup page runs the dry check too, then goes there.
      {"SetupPage", "licenses", {}, "licenses",
       {"Android license", "I have read and agree to the Android SDK License Agreement", "[next disabled]"},
       kDryCheckRun, {}},
      {"Chat", "chat", chatHost(), "chat",
       {"Main chat", "Water the plants", "What would you like Zelk to do?"},
       kBridgeRun, {{"conv.list", json::object()}, {"conv.open", {{"conv", "c-main"}, {"tail", 20}}}}},
      // The version comes from the app, the protocol from the bridge's ready frame.
      {"SettingsPane", "settings:about",
       {{"clients.list", R"({"clients":[{"name":"Test iPhone","platform":"iOS"}]})"},
        {"host.update.status", R"({"checkout":true})"}},
       "settings:about",
       {"Zelk for Mac", std::string("Version ") + app::kVersion, "A checkout",
        "Protocol " + std::to_string(kFakeProtocol), "Test iPhone"},
       kBridgeRun, {{"clients.list", json::object()}}},
  };
}

class FirstWindow : public DesktopProgram, public ::testing::WithParamInterface<FirstWindowCase> {};

TEST_P(FirstWindow, OpensWithItsPageFilledThroughTheHostTool) {
  const FirstWindowCase& c = GetParam();
  ASSERT_FALSE(fs::exists(home_ / "Library/LaunchAgents/com.corvane.host.plist"));
  useHost(kDryCheck, c.host);
  auto& app = start(c.screen ? std::vector<std::string>{"ZELK_SCREEN=" + *c.screen} : std::vector<std::string>{});

  ASSERT_TRUE(app.errors().await(reportOf(c.reportScreen, c.reportParts), kPageLimit)) << app.errorText();
  EXPECT_EQ(cv_->runs(), c.runs);
  // Other requests (the window's focus state, other settings sections) may come in between.
  std::vector<std::string> ops;
  for (const auto& request : cv_->requests()) ops.push_back(request.value("op", ""));
  auto previous = ops.begin();
  for (const auto& [op, body] : c.requests) {
    SCOPED_TRACE(op);
    auto first = std::find(ops.begin(), ops.end(), op);
    ASSERT_TRUE(first != ops.end());
    EXPECT_TRUE(first >= previous) << "out of order";
    previous = first;
    EXPECT_EQ(cv_->requests(op)[0]["body"], body);
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, FirstWindow, ::testing::ValuesIn(firstWindowCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopProgram, VerifyUpdateWithoutUsableFilesIsRejected) {
  const std::vector<std::vector<std::string>> cases = {
      {"--verify-update"},
      {"--verify-update", (scratch_ / "missing-feed.json").string(), (scratch_ / "missing.tar.gz").string()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size() == 1 ? "no files" : "missing files");
    auto& run = start({}, args);
    auto status = run.awaitExit(kPageLimit);
    ASSERT_TRUE(status) << run.errorText();
    EXPECT_EQ(*status, 1) << run.errorText();
    auto rejected = run.errors().await(
        [](const std::string& line) { return line.rfind("update rejected: ", 0) == 0; }, kPageLimit);
    EXPECT_TRUE(rejected) << run.errorText();
    EXPECT_FALSE(run.errors().await(anyReport, 0s)) << "a window opened";
  }
  EXPECT_TRUE(cv_->runs().empty());
}

TEST_F(DesktopProgram, SecondStartHandsItsFileToTheRunningApp) {
  const std::string content = "a file handed to the chat\n";
  const fs::path handed = scratch_.write("x.txt", content);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  char base64[64];
  sodium_bin2base64(base64, sizeof base64, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  const std::string size = std::to_string(content.size());

  auto answers = chatHost();
  answers.push_back({"file.upload.begin", R"({"upload":"u1","received":0,"chunkBytes":524288})"});
  answers.push_back({"file.upload.chunk", R"({"received":)" + size + "}"});
  answers.push_back({"file.upload.finish",
                     R"({"file":{"id":"f1","name":"x.txt","size":)" + size + R"(,"mime":"text/plain"}})"});
  useHost(kDryCheck, answers);

  auto& first = start({});
  ASSERT_TRUE(first.errors().await(reportOf("welcome", {"[next enabled]"}), kPageLimit)) << first.errorText();

  auto& second = start({}, {"file://" + handed.string()});
  auto status = second.awaitExit(kPageLimit);
  ASSERT_TRUE(status) << second.errorText();
  EXPECT_EQ(*status, 0) << second.errorText();
  EXPECT_FALSE(second.errors().await(anyReport, 0s)) << "the second start opened a window of its own";

  // The chip shows the size once the upload has finished.
  auto chat = first.errors().await(reportOf("chat", {"x.txt", size + " B"}), kPageLimit);
  ASSERT_TRUE(chat) << first.errorText();
  auto begins = cv_->requests("file.upload.begin");
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0]["body"], json({{"conv", "c-main"},
                                      {"name", "x.txt"},
                                      {"size", content.size()},
                                      {"sha256", hex},
                                      {"mime", "text/plain"}}));
  auto chunks = cv_->requests("file.upload.chunk");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]["body"], json({{"upload", "u1"}, {"offset", 0}, {"data", base64}}));
  EXPECT_EQ(cv_->requests("file.upload.finish").size(), 1u);
}

}  // namespace
}  // namespace zelk::testing

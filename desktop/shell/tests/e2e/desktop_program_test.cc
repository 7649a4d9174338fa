// The real zelk-desktop program, end to end: real windows and pages under a virtual X server, a
// private session bus, a fresh home and data folder, and a fake `cv`. The pages tell what they show
// through their "UI[screen] text" reports on standard error (ZELK_UI_REPORT=1); the fake tool tells
// how the app ran it and what the pages asked the host.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_values.h"
#include "desktop_run.h"
#include "ended_process.h"
#include "eventually.h"
#include "fake_cv.h"
#include "main_loop.h"
#include "process_memory.h"
#include "platform/process.h"
#include "scratch_folder.h"
#include "status_notifier_watcher.h"
#include "x_windows.h"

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

// The same check as a recorded stream whose start names no mode, so that the page's preview badge
// follows the app's own mode alone.
std::string checkStreamWithoutMode() {
  std::string stream;
  for (const auto& line : kDryCheck) {
    std::string event = line;
    const std::string mode = R"("mode":"dry-run",)";
    if (auto at = event.find(mode); at != std::string::npos) event.erase(at, mode.size());
    stream += event + "\n";
  }
  return stream;
}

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

  void useHost(const std::vector<std::string>& setupLines, const std::vector<FakeCv::Answer>& answers,
               const std::string& setupFirst = "") {
    cv_ = std::make_unique<FakeCv>(scratch_.path(), setupLines, answers, setupFirst);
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
  ProgramRun& start(const std::vector<std::string>& extra, const std::vector<std::string>& args = {},
                    const std::string& program = ZELK_DESKTOP_PROGRAM) {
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
    auto& run = *runs_.emplace_back(std::make_unique<ProgramRun>(program, environment, args));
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

// The setup window ("Zelk") a process shows, if any.
std::optional<XWindowFacts> setupWindowOf(pid_t pid) {
  for (const auto& window : windowsOf(pid))
    if (window.title == "Zelk" && window.shown) return window;
  return std::nullopt;
}

// How many of a run's standard-error lines, from line `from` on, `match` accepts.
size_t countLines(const ProgramRun& run, const std::function<bool(const std::string&)>& match, size_t from = 0) {
  const auto lines = run.errors().lines();
  return from >= lines.size() ? 0 : std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), match);
}

// With no panel to show the tray, the window is the only way into the app: closed, a new start
// brings it back, and the new start ends at once.
TEST_F(DesktopProgram, AStartAfterTheWindowWasClosedShowsItAgain) {
  auto& app = start({});
  const auto welcome = reportOf("welcome", {"Welcome to Zelk", "[next enabled]"});
  ASSERT_TRUE(app.errors().await(welcome, kPageLimit)) << app.errorText();
  const auto opened = setupWindowOf(app.pid());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(closeWindow(opened->id));
  ASSERT_TRUE(eventually([&] { return !setupWindowOf(app.pid()); })) << "the window stayed open";
  const size_t before = app.errors().lines().size();

  auto& again = start({});
  auto status = again.awaitExit(kPageLimit);
  ASSERT_TRUE(status) << again.errorText();
  EXPECT_EQ(*status, 0) << again.errorText();
  EXPECT_FALSE(again.errors().await(anyReport, 0s)) << "the second start opened a window of its own";

  // The running app builds the window afresh, as its Open entry does: the welcome page and its check.
  ASSERT_TRUE(eventually([&] { return countLines(app, welcome, before) > 0; }, kPageLimit)) << app.errorText();
  EXPECT_TRUE(setupWindowOf(app.pid()));
  EXPECT_EQ(cv_->runs(), (std::vector<std::vector<std::string>>{{"setup", "--json"}, {"setup", "--json"}}));
}

// A start while the window is open raises that window and leaves its page alone. A start with
// "--background" in a copy whose host counts as installed (any copy outside a live bundle) shows
// nothing, as it would open no first window.
TEST_F(DesktopProgram, AStartWhileTheWindowIsOpenRaisesItWithoutReloadingThePage) {
  FakeWatcher panel(bus_.address());
  ASSERT_TRUE(spinMainLoop([&] { return panel.owned(); }));
  useHost(kDryCheck, chatHost());
  auto& app = start({});
  ASSERT_TRUE(app.errors().await(reportOf("welcome", {"[next enabled]"}), kPageLimit)) << app.errorText();
  const auto opened = setupWindowOf(app.pid());
  ASSERT_TRUE(opened);
  CoverWindow cover;
  ASSERT_NE(cover.id(), 0u);
  ASSERT_TRUE(stackedAbove(cover.id(), opened->id));
  ASSERT_TRUE(spinMainLoop([&] { return panel.item().has_value(); })) << app.errorText();

  auto& background = start({}, {"--background"});
  auto status = background.awaitExit(kPageLimit);
  ASSERT_TRUE(status) << background.errorText();
  EXPECT_EQ(*status, 0) << background.errorText();
  // The app takes what the bus brings in order: once the Settings entry's window is there, a
  // request of the background start would have been served.
  ASSERT_TRUE(panel.clickMenuEntry("Settings\u2026"));
  ASSERT_TRUE(eventually([&] {
    const auto windows = windowsOf(app.pid());
    return std::any_of(windows.begin(), windows.end(),
                       [](const XWindowFacts& window) { return window.title == "Zelk Settings" && window.shown; });
  })) << app.errorText();
  EXPECT_TRUE(stackedAbove(cover.id(), opened->id)) << "the background start raised the window";

  const size_t before = app.errors().lines().size();
  auto& again = start({});
  status = again.awaitExit(kPageLimit);
  ASSERT_TRUE(status) << again.errorText();
  EXPECT_EQ(*status, 0) << again.errorText();
  ASSERT_TRUE(eventually([&] { return stackedAbove(opened->id, cover.id()); })) << app.errorText();
  const auto raised = setupWindowOf(app.pid());
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->id, opened->id) << "the window was built anew";

  // A round trip through the page: the Pair entry moves it on. A reloaded page would have run
  // the dry check again and shown its welcome screen anew.
  ASSERT_TRUE(panel.clickMenuEntry("Pair an iPhone\u2026"));
  ASSERT_TRUE(app.errors().await(reportOf("pair", {"Pair your iPhone"}), kPageLimit)) << app.errorText();
  EXPECT_EQ(countLines(app, reportOf("welcome", {}), before), 0u) << app.errorText();
  const auto runs = cv_->runs();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), std::vector<std::string>{"setup", "--json"}), 1);
}

// Under AddressSanitizer freed memory is held back from reuse (256 MiB by default), which a peak
// would count as the program's own; a small hold keeps the figures of a sanitized build comparable.
std::string sanitizerOptions() {
  const char* given = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (given && *given ? std::string(given) + ":" : "") + "quarantine_size_mb=16";
}

// What a setup tool writes before its dry check, and what the welcome screen then says.
struct HostileToolCase {
  const char* name;
  std::string setupFirst;
  bool checkSeen;  // whether the dry check after it reaches the page
};

void PrintTo(const HostileToolCase& c, std::ostream* out) { *out << c.name; }

const HostileToolCase kHostileTools[] = {
    // A line of 256 MiB without a line feed: it ends the reading as a read error does, and the
    // tool, writing on into a closed pipe, ends too.
    {"EndlessLine", "head -c 268435456 /dev/zero | tr '\\0' a; echo", false},
    // 100,000 log lines of 2 KiB, written as fast as the shell can: the tool waits for the pages.
    {"FloodOfLines",
     "pad=$(head -c 2048 /dev/zero | tr '\\0' x); i=0; "
     "while [ $i -lt 100000 ]; do printf '%s %s\\n' $i \"$pad\"; i=$((i+1)); done >&2",
     true},
};

class HostileTool : public DesktopProgram, public ::testing::WithParamInterface<HostileToolCase> {
 protected:
  // The peaks of the app and of its web process (KiB) over one run whose dry check begins with
  // `setupFirst`, once the welcome screen shows the check's end; and that screen's report.
  struct Sizes {
    long app = 0, web = 0;
    std::string report;
  };
  Sizes sizesOfARun(const std::string& setupFirst) {
    useHost(kDryCheck, {}, setupFirst);
    auto& run = start({sanitizerOptions()});
    Sizes sizes;
    // The pages take every event of the tool's output in turn, so a flood's report comes only after
    // them all: on a loaded machine, minutes. The bound only ends a run that never reports.
    auto report = run.errors().await(reportOf("welcome", {"parts are already in place."}), 5 * kPageLimit);
    EXPECT_TRUE(report) << run.errorText();
    sizes.report = report.value_or("");
    sizes.app = residentPeakKiB(run.pid()).value_or(0);
    sizes.web = webProcessPeakKiB(run.pid()).value_or(0);
    run.end();
    return sizes;
  }
};

// The app and its web process, started with a hostile setup tool, stay near the size they have
// after a short dry check.
TEST_P(HostileTool, LeavesTheAppAndItsWebProcessNearTheSizeOfAShortRun) {
  const HostileToolCase& c = GetParam();
  const Sizes shortRun = sizesOfARun("");
  ASSERT_GT(shortRun.app, 0);
  ASSERT_GT(shortRun.web, 0);
  const Sizes hostile = sizesOfARun(c.setupFirst);
  EXPECT_EQ(hostile.report.find("✓ Ready Fake test CPU") != std::string::npos, c.checkSeen) << hostile.report;
  EXPECT_LT(hostile.app, shortRun.app * 5 / 4) << hostile.app << " KiB against " << shortRun.app << " KiB";
  // The web process's heap is collected now and then, so its peak lies up to a collection's worth
  // of garbage above a short run's.
  EXPECT_LT(hostile.web, shortRun.web * 3) << hostile.web << " KiB against " << shortRun.web << " KiB";
}

INSTANTIATE_TEST_SUITE_P(SetupRuns, HostileTool, ::testing::ValuesIn(kHostileTools),
                         [](const auto& info) { return std::string(info.param.name); });

// A setup-tool line nested hundreds of thousands of levels deep, well within the line bound, is
// passed over: the app lives on, and the dry check after it reaches the page and ends ("N of M
// parts" shows only once the run has ended).
class DeeplyNestedLine : public DesktopProgram, public ::testing::WithParamInterface<int> {};

TEST_P(DeeplyNestedLine, IsPassedOverAndTheRunGoesOnToItsEnd) {
  const std::string levels = std::to_string(GetParam());
  useHost(kDryCheck, {},
          "head -c " + levels + " /dev/zero | tr '\\0' '['; head -c " + levels + " /dev/zero | tr '\\0' ']'; echo");
  auto& app = start({});
  const auto checked = reportOf("welcome", {"✓ Ready Fake test CPU", "1 of 2 parts are already in place."});
  EXPECT_TRUE(app.errors().await(checked, kPageLimit)) << app.errorText();
  EXPECT_FALSE(app.awaitExit(0ms)) << app.errorText();
}

INSTANTIATE_TEST_SUITE_P(Levels, DeeplyNestedLine, ::testing::Values(80000, 500000));

// The tray's icon folders in a runtime folder: all of them, or those of one process.
std::vector<fs::path> trayFolders(const fs::path& runtime, std::optional<pid_t> pid = std::nullopt) {
  const std::string prefix = "zelk-tray-" + (pid ? std::to_string(*pid) + "-" : std::string());
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(runtime))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  return found;
}

// The ways a running app ends: its menu's Quit entry, clicked as a panel clicks it, and the
// signals a desktop session or a terminal sends.
struct WayOutCase {
  const char* name;
  std::function<bool(ProgramRun& run, FakeWatcher& panel)> take;
};

void PrintTo(const WayOutCase& c, std::ostream* out) { *out << c.name; }

std::function<bool(ProgramRun&, FakeWatcher&)> sending(int signal) {
  return [signal](ProgramRun& run, FakeWatcher&) { return ::kill(run.pid(), signal) == 0; };
}

const WayOutCase kWaysOut[] = {
    {"Quit", [](ProgramRun&, FakeWatcher& panel) {
       return spinMainLoop([&] { return panel.item().has_value(); }) && panel.clickMenuEntry("Quit Zelk");
     }},
    {"SIGTERM", sending(SIGTERM)},
    {"SIGINT", sending(SIGINT)},
    {"SIGHUP", sending(SIGHUP)},
};

class WayOut : public DesktopProgram, public ::testing::WithParamInterface<WayOutCase> {};

TEST_P(WayOut, EndsTheAppAsQuitDoesAndLeavesNoTrayFolder) {
  FakeWatcher panel(bus_.address());
  ASSERT_TRUE(spinMainLoop([&] { return panel.owned(); }));
  auto& app = start({});
  // The folder is there once the menu bar is; the panel's side turns while the test waits.
  ASSERT_TRUE(spinMainLoop([&] { return !trayFolders(runtime_, app.pid()).empty(); })) << app.errorText();
  EXPECT_EQ(trayFolders(runtime_).size(), 1u);

  ASSERT_TRUE(GetParam().take(app, panel)) << app.errorText();
  auto status = app.awaitExit(kPatience);
  ASSERT_TRUE(status) << app.errorText();
  EXPECT_EQ(*status, 0) << app.errorText();
  EXPECT_TRUE(trayFolders(runtime_).empty());
}

INSTANTIATE_TEST_SUITE_P(Exits, WayOut, ::testing::ValuesIn(kWaysOut),
                         [](const auto& info) { return std::string(info.param.name); });

// A run that was killed left its folder; a start removes it, and keeps the folder of an instance
// that still runs (played by this test's own process).
TEST_F(DesktopProgram, AStartRemovesTheTrayFolderOfAnEndedRunAndKeepsALiveOnes) {
  const pid_t ended = endedProcessId();
  ASSERT_GT(ended, 0);
  const std::string stale = "zelk-tray-" + std::to_string(ended) + "-Ab12Cd";
  const std::string live = "zelk-tray-" + std::to_string(::getpid()) + "-Ab12Cd";
  for (const auto& name : {stale, live}) scratch_.write("runtime/" + name + "/zelk-tray-1-symbolic.svg", "<svg/>");

  auto& app = start({});
  ASSERT_TRUE(eventually([&] { return !trayFolders(runtime_, app.pid()).empty(); })) << app.errorText();
  EXPECT_FALSE(fs::exists(runtime_ / stale));
  EXPECT_TRUE(fs::is_regular_file(runtime_ / live / "zelk-tray-1-symbolic.svg"));
}

// Width and height from a PNG file's header; none when the file is no PNG.
std::optional<std::pair<uint32_t, uint32_t>> pngSize(const fs::path& file) {
  const std::string bytes = readFile(file);
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  auto bigEndian = [&](size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
  };
  return std::make_pair(bigEndian(16), bigEndian(20));
}

std::string entryText(GDesktopAppInfo* entry, const char* key) {
  gchar* value = g_desktop_app_info_get_string(entry, key);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

// The files `cmake --install` listed in the build tree's install_manifest.txt, each placed under
// `destdir` when one was given (the manifest names them without it).
std::set<fs::path> manifestFiles(const fs::path& destdir = {}) {
  std::set<fs::path> files;
  std::istringstream lines(readFile(fs::path(ZELK_BUILD_TREE) / "install_manifest.txt"));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) files.insert(destdir.empty() ? fs::path(line) : destdir / fs::path(line).relative_path());
  return files;
}

// Everything under `root` that is no folder: files and links.
std::set<fs::path> filesUnder(const fs::path& root) {
  std::set<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.symlink_status().type() != fs::file_type::directory) files.insert(entry.path());
  return files;
}

// The uninstall the README gives, `xargs -d '\n' rm < install_manifest.txt`, on the build tree's
// manifest, or on a copy whose files are placed under `destdir`.
RunResult uninstall(const ScratchFolder& scratch, const fs::path& destdir = {}) {
  fs::path manifest = fs::path(ZELK_BUILD_TREE) / "install_manifest.txt";
  if (!destdir.empty()) {
    std::string staged;
    for (const auto& file : manifestFiles(destdir)) staged += file.string() + "\n";
    manifest = scratch.write("staged_manifest.txt", staged);
  }
  return runToEnd({{"/bin/sh", "-c", "xargs -d '\\n' rm < \"$1\"", "sh", manifest.string()}, std::nullopt,
                   Stream::Null, Stream::Pipe, Stream::Pipe});
}

// `cmake --install` into a prefix of the test's own: the bundle tree, the command, the desktop
// entry a menu and a file manager's "Open with" use, and the icons.
TEST_F(DesktopProgram, InstallLaysOutTheBundleTheDesktopEntryAndTheIcons) {
  const fs::path prefix = scratch_ / "installed prefix";  // a space, which the entry must quote
  RunResult install = runToEnd({{ZELK_CMAKE, "--install", ZELK_BUILD_TREE, "--prefix", prefix.string()},
                                std::nullopt, Stream::Null, Stream::Pipe, Stream::Pipe});
  ASSERT_TRUE(install.started) << install.error;
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  // The manifest lists every file the install made, the link and the desktop entry included.
  EXPECT_EQ(manifestFiles(), filesUnder(prefix));

  const fs::path app = prefix / "lib/zelk/Zelk.app";
  const fs::path program = app / "Contents/MacOS/zelk-desktop";
  EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
  // A fresh build's bundle information holds no download token.
  EXPECT_EQ(json::parse(readFile(app / "Contents/Resources/app/bundle.json"), nullptr, false), json::object());
  EXPECT_EQ(fs::canonical(prefix / "bin/zelk-desktop"), fs::canonical(program));

  const fs::path entryFile = prefix / "share/applications/zelk-desktop.desktop";
  RunResult validation = runToEnd({{"/usr/bin/desktop-file-validate", entryFile.string()}, std::nullopt,
                                   Stream::Null, Stream::Pipe, Stream::Pipe});
  ASSERT_TRUE(validation.started) << "desktop-file-validate: " << validation.error;
  EXPECT_EQ(validation.status, 0) << validation.out << validation.err;
  EXPECT_EQ(validation.out + validation.err, "");

  // The entry as the desktop reads it and the command line it launches, split as GIO splits it.
  std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> entry(
      g_desktop_app_info_new_from_filename(entryFile.c_str()), g_object_unref);
  ASSERT_NE(entry, nullptr);
  gchar** words = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(entry.get())), nullptr, &words, nullptr));
  const std::vector<std::string> launched(words, words + g_strv_length(words));
  g_strfreev(words);
  EXPECT_EQ(launched, (std::vector<std::string>{program.string(), "%U"}));
  EXPECT_TRUE(g_app_info_supports_uris(G_APP_INFO(entry.get())));
  EXPECT_EQ(entryText(entry.get(), "Name"), "Zelk");
  EXPECT_EQ(entryText(entry.get(), "Icon"), app::kDesktopName);
  EXPECT_NE(entryText(entry.get(), "MimeType").find("application/octet-stream;"), std::string::npos);
  const std::string windowClass = g_desktop_app_info_get_startup_wm_class(entry.get());

  for (uint32_t size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
    const std::string side = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(pngSize(prefix / "share/icons/hicolor" / side / "apps/zelk-desktop.png"), std::make_pair(size, size))
        << side;
  }
  EXPECT_EQ(pngSize(app / "Contents/Resources/zelk-desktop.png"), std::make_pair(256u, 256u));

  // Started as the desktop entry starts it, the copy knows its bundle: it runs live (no preview
  // badge) and, as a live bundle does at every start, records the version it runs.
  const fs::path stream = scratch_.write("check.jsonl", checkStreamWithoutMode());
  auto& run = start({"ZELK_FAKE_STREAM=" + stream.string()}, {}, launched.at(0));
  auto welcome = run.errors().await(reportOf("welcome", {"✓ Ready Fake test CPU", "[next enabled]"}), kPageLimit);
  ASSERT_TRUE(welcome) << run.errorText();
  EXPECT_EQ(welcome->find("PREVIEW"), std::string::npos) << *welcome;
  const json settings = json::parse(readFile(scratch_ / "state/updates.json"), nullptr, false);
  EXPECT_EQ(settings.value("lastVersion", json()), app::kVersion) << settings.dump();

  // Its windows carry the class the entry names, so the desktop ties them to it, and the icon.
  // (The tray's status icon, a window of the panel's, is named after the tray's id.)
  bool sawSetupWindow = false;
  for (const auto& window : windowsOf(run.pid())) {
    if (window.title != "Zelk") continue;
    sawSetupWindow = true;
    EXPECT_EQ(window.windowClass, windowClass);
    EXPECT_EQ(window.instance, windowClass);
    EXPECT_TRUE(window.icon);
  }
  EXPECT_TRUE(sawSetupWindow);

  // Removing what the manifest lists uninstalls the app: only empty folders stay.
  run.end();
  RunResult removal = uninstall(scratch_);
  ASSERT_TRUE(removal.started) << removal.error;
  EXPECT_EQ(removal.status, 0) << removal.out << removal.err;
  EXPECT_EQ(filesUnder(prefix), std::set<fs::path>());
}

// `cmake --install` without --prefix goes to ~/.local. Staged under DESTDIR, so that the test
// leaves the home folder alone: the default prefix is taken from HOME when the build tree is
// configured, which happens with the test's own HOME.
TEST_F(DesktopProgram, InstallWithTheDefaultPrefixGoesToTheHomeFoldersLocalAndIsListedWhole) {
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home != nullptr && *home == '/') << "no HOME";
  const fs::path stage = scratch_ / "stage";
  RunResult install = runToEnd({{"/usr/bin/env", "DESTDIR=" + stage.string(), ZELK_CMAKE, "--install", ZELK_BUILD_TREE},
                                std::nullopt, Stream::Null, Stream::Pipe, Stream::Pipe});
  ASSERT_TRUE(install.started) << install.error;
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  const fs::path prefix = fs::path(home) / ".local";
  const fs::path staged = stage / prefix.relative_path();
  const fs::path program = prefix / "lib/zelk/Zelk.app/Contents/MacOS/zelk-desktop";
  EXPECT_EQ(::access((stage / program.relative_path()).c_str(), X_OK), 0) << program;
  EXPECT_EQ(fs::read_symlink(staged / "bin/zelk-desktop"), "../lib/zelk/Zelk.app/Contents/MacOS/zelk-desktop");
  // Read as a key file: GIO takes no entry whose program is not there yet, as under DESTDIR.
  std::unique_ptr<GKeyFile, decltype(&g_key_file_unref)> entry(g_key_file_new(), g_key_file_unref);
  ASSERT_TRUE(g_key_file_load_from_file(entry.get(), (staged / "share/applications/zelk-desktop.desktop").c_str(),
                                        G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(entry.get(), "Desktop Entry", "Exec", nullptr);
  ASSERT_NE(exec, nullptr);
  gchar** words = nullptr;
  const bool parsed = g_shell_parse_argv(exec, nullptr, &words, nullptr);
  g_free(exec);
  ASSERT_TRUE(parsed);
  const std::vector<std::string> launched(words, words + g_strv_length(words));
  g_strfreev(words);
  EXPECT_EQ(launched, (std::vector<std::string>{program.string(), "%U"}));

  EXPECT_EQ(manifestFiles(stage), filesUnder(stage));
  for (const auto& file : manifestFiles()) EXPECT_EQ(file.string().rfind(prefix.string() + "/", 0), 0u) << file;
  RunResult removal = uninstall(scratch_, stage);
  ASSERT_TRUE(removal.started) << removal.error;
  EXPECT_EQ(removal.status, 0) << removal.out << removal.err;
  EXPECT_EQ(filesUnder(stage), std::set<fs::path>());
}

// The same start from the build tree: no bundle, so a preview that records nothing.
TEST_F(DesktopProgram, ACopyOutsideABundleRunsInPreview) {
  const fs::path stream = scratch_.write("check.jsonl", checkStreamWithoutMode());
  auto& run = start({"ZELK_FAKE_STREAM=" + stream.string()});
  auto welcome = run.errors().await(reportOf("welcome", {"✓ Ready Fake test CPU", "[next enabled]"}), kPageLimit);
  ASSERT_TRUE(welcome) << run.errorText();
  EXPECT_NE(welcome->find("PREVIEW"), std::string::npos) << *welcome;
  EXPECT_FALSE(fs::exists(scratch_ / "state/updates.json"));
}

}  // namespace
}  // namespace zelk::testing

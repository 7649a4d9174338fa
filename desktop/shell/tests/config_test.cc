#include "config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "scoped_env.h"
#include "support/recording_program.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::ScopedEnv;

EnvReader envOf(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

enum class Agent { None, Development, Bundled, NotUtf8, Folder };
enum class Marker { None, File, Folder };

// A home folder with or without the host's launch-agent file, and an app bundle
// <tmp>/Zelk.app/Contents/MacOS/exe whose payload folder holds bundle.json as a file, a folder or
// not at all.
struct Layout {
  ScratchFolder dir;
  fs::path home = dir.path() / "home";
  fs::path executable = dir.path() / "Zelk.app/Contents/MacOS/exe";
  fs::path payload = dir.path() / "Zelk.app/Contents/Resources/app";
  fs::path agentFile = home / "Library/LaunchAgents/com.corvane.host.plist";

  Layout(Agent agent, Marker marker) {
    fs::create_directories(home);
    fs::create_directories(executable.parent_path());
    fs::create_directories(payload);
    switch (agent) {
      case Agent::None: break;
      case Agent::Development: dir.write("home/Library/LaunchAgents/com.corvane.host.plist", "<string>/src/corvane/bin/cv</string>"); break;
      case Agent::Bundled:
        dir.write("home/Library/LaunchAgents/com.corvane.host.plist",
                  "<string>/Applications/Zelk.app/Contents/Resources/app/bin/cv</string>");
        break;
      case Agent::NotUtf8: dir.write("home/Library/LaunchAgents/com.corvane.host.plist", "<string>\xff\xfe</string>"); break;
      case Agent::Folder: fs::create_directories(agentFile); break;
    }
    if (marker == Marker::File) dir.write("Zelk.app/Contents/Resources/app/bundle.json", "{}");
    if (marker == Marker::Folder) fs::create_directories(payload / "bundle.json");
  }
};

constexpr const char* kDevBuild = "a development build (set ZELK_ALLOW_APPLY=1 to apply)";
constexpr const char* kDevAccount = "dev-account";  // stands for the reason naming the agent file

struct ReasonCase {
  const char* name;
  Agent agent;
  Marker marker;
  const char* preview;  // ZELK_PREVIEW, null when unset
  const char* allow;    // ZELK_ALLOW_APPLY, null when unset
  const char* reason;   // null when live
};

const ReasonCase kReasonCases[] = {
    {"PreviewWinsInsideAnInstalledBundleWithAllow", Agent::None, Marker::File, "1", "1", "ZELK_PREVIEW=1"},
    {"PreviewWinsOverADevelopmentAccount", Agent::Development, Marker::None, "1", nullptr, "ZELK_PREVIEW=1"},
    {"PreviewOtherThanOneDoesNotCount", Agent::None, Marker::File, "true", nullptr, nullptr},
    {"OutsideABundleIsADevelopmentBuild", Agent::None, Marker::None, nullptr, nullptr, kDevBuild},
    {"OutsideABundleWithAllowIsLive", Agent::None, Marker::None, nullptr, "1", nullptr},
    {"AllowTrueDoesNotCount", Agent::None, Marker::None, nullptr, "true", kDevBuild},
    {"AllowZeroOneDoesNotCount", Agent::None, Marker::None, nullptr, "01", kDevBuild},
    {"AllowEmptyDoesNotCount", Agent::None, Marker::None, nullptr, "", kDevBuild},
    {"BundleJsonAsAFolderIsNoPayload", Agent::None, Marker::Folder, nullptr, nullptr, kDevBuild},
    {"InstalledBundleWithoutAgentIsLive", Agent::None, Marker::File, nullptr, nullptr, nullptr},
    {"InstalledBundleWithBundledAgentIsLive", Agent::Bundled, Marker::File, nullptr, nullptr, nullptr},
    {"InstalledBundleInADevelopmentAccount", Agent::Development, Marker::File, nullptr, nullptr, kDevAccount},
    {"DevelopmentAccountWithAllowIsLive", Agent::Development, Marker::File, nullptr, "1", nullptr},
    {"DevelopmentAccountOutsideABundle", Agent::Development, Marker::None, nullptr, nullptr, kDevAccount},
    {"DevelopmentAccountOutsideABundleWithAllowIsLive", Agent::Development, Marker::None, nullptr, "1", nullptr},
    {"AgentFileNotUtf8IsNoDevelopmentInstall", Agent::NotUtf8, Marker::File, nullptr, nullptr, nullptr},
    {"AgentPathAFolderIsNoDevelopmentInstall", Agent::Folder, Marker::File, nullptr, nullptr, nullptr},
};

class PreviewReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(PreviewReason, FollowsTheFirstMatchingRow) {
  const ReasonCase& c = GetParam();
  Layout layout(c.agent, c.marker);
  std::map<std::string, std::string> env{{"HOME", layout.home.string()}};
  if (c.preview) env["ZELK_PREVIEW"] = c.preview;
  if (c.allow) env["ZELK_ALLOW_APPLY"] = c.allow;
  Config config = buildConfig(envOf(env), layout.executable);

  std::optional<std::string> expected;
  if (c.reason && c.reason == std::string_view(kDevAccount))
    expected = "this Mac account already runs a development Zelk (" + layout.agentFile.string() +
               "); install in another macOS user account";
  else if (c.reason)
    expected = c.reason;
  EXPECT_EQ(config.previewReason, expected);
  EXPECT_EQ(config.live, !expected.has_value());
  EXPECT_EQ(config.bundle.has_value(), c.marker == Marker::File);
}

INSTANTIATE_TEST_SUITE_P(Table, PreviewReason, ::testing::ValuesIn(kReasonCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BuildConfig, PayloadFolderGivesTheToolAndZelkCvWins) {
  Layout layout(Agent::None, Marker::File);
  Config bundled = buildConfig(envOf({{"HOME", layout.home}}), layout.executable);
  EXPECT_EQ(bundled.bundle, layout.payload);
  EXPECT_EQ(bundled.cvBin, (layout.payload / "bin/cv").string());

  Config chosen = buildConfig(envOf({{"HOME", layout.home}, {"ZELK_CV", "/opt/cv"}}), layout.executable);
  EXPECT_EQ(chosen.cvBin, "/opt/cv");

  Config unbundled = buildConfig(envOf({{"HOME", layout.home}}), std::nullopt);
  EXPECT_FALSE(unbundled.bundle);
  EXPECT_FALSE(unbundled.cvBin.empty());
  EXPECT_NE(unbundled.cvBin, bundled.cvBin);
}

TEST(BuildConfig, ExecutableWithoutTwoParentsHasNoPayloadFolder) {
  // Neither may look for a payload folder above the root or in the working folder.
  for (const char* exe : {"exe", "/exe", ""}) {
    Config config = buildConfig(envOf({}), fs::path(exe));
    EXPECT_FALSE(config.bundle) << exe;
  }
}

TEST(BuildConfig, DataFolderFromCvStateElseUnderHome) {
  EXPECT_EQ(buildConfig(envOf({{"HOME", "/home/u"}, {"CV_STATE", "/srv/state"}}), std::nullopt).stateDir,
            fs::path("/srv/state"));
  EXPECT_EQ(buildConfig(envOf({{"HOME", "/home/u"}}), std::nullopt).stateDir,
            fs::path("/home/u/Library/Application Support/Corvane"));
  // Without HOME the derived paths are relative.
  EXPECT_EQ(buildConfig(envOf({}), std::nullopt).stateDir, fs::path("Library/Application Support/Corvane"));
}

TEST(BuildConfig, EmptyFakeStreamCountsAsSetAndScreenIsKeptAsGiven) {
  Config config = buildConfig(envOf({{"ZELK_FAKE_STREAM", ""}, {"ZELK_SCREEN", " settings:ai"}}), std::nullopt);
  EXPECT_EQ(config.fakeStream, std::optional<std::string>(""));
  EXPECT_EQ(config.screen, std::optional<std::string>(" settings:ai"));
  Config unset = buildConfig(envOf({}), std::nullopt);
  EXPECT_FALSE(unset.fakeStream);
  EXPECT_FALSE(unset.screen);
}

TEST(ProcessEnvironment, EmptyIsSetAndNotUtf8IsUnset) {
  ScopedEnv empty("ZELK_FAKE_STREAM", "");
  ScopedEnv bad("ZELK_SCREEN", "chat\xff");
  ScopedEnv gone("ZELK_CV", nullptr);
  EnvReader env = processEnvironment();
  EXPECT_EQ(env("ZELK_FAKE_STREAM"), std::optional<std::string>(""));
  EXPECT_EQ(env("ZELK_SCREEN"), std::nullopt);
  EXPECT_EQ(env("ZELK_CV"), std::nullopt);

  Config config = buildConfig(env, std::nullopt);
  EXPECT_TRUE(config.fakeStream);
  EXPECT_FALSE(config.screen);
}

TEST(ProcessEnvironment, NotUtf8HomeCountsAsUnset) {
  ScopedEnv home("HOME", "/home/\xc3\x28");
  ScopedEnv state("CV_STATE", nullptr);
  EXPECT_EQ(buildConfig(processEnvironment(), std::nullopt).stateDir, fs::path("Library/Application Support/Corvane"));
}

struct PortCase {
  const char* name;
  const char* contents;
  uint16_t port;
};

const PortCase kPortCases[] = {
    {"PlainValue", "CV_DAEMON_PORT=8080\n", 8080},
    {"SpacesAroundKeyAndValue", "  CV_DAEMON_PORT=  8080  \n", 8080},
    {"LeadingPlus", "CV_DAEMON_PORT=+8080", 8080},
    {"Largest", "CV_DAEMON_PORT=65535", 65535},
    {"LeadingZeros", "CV_DAEMON_PORT=0008080", 8080},
    {"TooLarge", "CV_DAEMON_PORT=70000", 7700},
    {"Negative", "CV_DAEMON_PORT=-1", 7700},
    {"Empty", "CV_DAEMON_PORT=", 7700},
    {"TwoPluses", "CV_DAEMON_PORT=++8080", 7700},
    {"InnerSpace", "CV_DAEMON_PORT=80 80", 7700},
    {"FirstBadLineDecides", "CV_DAEMON_PORT=x\nCV_DAEMON_PORT=9000\n", 7700},
    {"OtherKeysAndCarriageReturns", "CV_STATE=/x\r\nCV_DAEMON_PORT=9000\r\n", 9000},
    {"SpaceBeforeEqualsIsAnotherKey", "CV_DAEMON_PORT = 8080\nCV_DAEMON_PORT=9000", 9000},
    {"LongerKeyIsAnotherKey", "CV_DAEMON_PORTS=8080\nCV_DAEMON_PORT=9000", 9000},
    {"NoSuchLine", "CV_STATE=/x\n", 7700},
    {"NotUtf8", "\xff\nCV_DAEMON_PORT=9000\n", 7700},
};

class DaemonPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(DaemonPort, ReadsTheFirstPortLine) {
  ScratchFolder dir;
  dir.write("instance.env", GetParam().contents);
  Config config;
  config.stateDir = dir.path();
  EXPECT_EQ(Config::daemonPort(config), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonPort, ::testing::ValuesIn(kPortCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonPortFile, MissingFileOrAFolderGivesTheDefault) {
  ScratchFolder dir;
  Config config;
  config.stateDir = dir.path();
  EXPECT_EQ(Config::daemonPort(config), 7700);
  fs::create_directories(dir.path() / "instance.env");
  EXPECT_EQ(Config::daemonPort(config), 7700);
}

}  // namespace
}  // namespace zelk

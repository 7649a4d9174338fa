// The built zelk-messages program: its modes, outputs and exit codes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/command_line.h"
#include "tests/support/running_program.h"

namespace messagesd {
namespace {

using testing::EnvChanges;
using testing::runProgram;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "zelk-program-XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string kUsageLine = "zelk-messages: " + std::string(kUsage) + "\n";

EnvChanges plainEnvironment() {
  return {{"LD_PRELOAD", std::nullopt},
          {"ZELK_MESSAGES_DISCLAIMED", std::nullopt},
          {"ZELK_MESSAGES_SUPERVISOR", std::nullopt}};
}

TEST(Program, WithoutAModeItPrintsTheUsageAndExits2WithoutReSpawning) {
  const std::vector<std::vector<std::string>> tails{{}, {"--help"}, {"serv"}, {"help", "serve"}, {""}};
  for (const auto& tail : tails) {
    SCOPED_TRACE(::testing::PrintToString(tail));
    std::vector<std::string> argv{ZELK_MESSAGES_PROGRAM};
    argv.insert(argv.end(), tail.begin(), tail.end());
    // With the disclaim call present, a re-spawn would leave a line in the call log.
    TempDir dir;
    EnvChanges env = plainEnvironment();
    env["LD_PRELOAD"] = ZELK_DISCLAIM_SHIM;
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    env["ZELK_TEST_DISCLAIM_LOG"] = (dir.path / "calls").string();
    auto result = runProgram(argv, env);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.err, kUsageLine);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "calls"));
  }
}

}  // namespace
}  // namespace messagesd

// The built zelk-messages program: its modes, outputs and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/command_line.h"
#include "tests/support/fixture_db.h"
#include "tests/support/running_program.h"

namespace messagesd {
namespace {

using testing::EnvChanges;
using testing::runProgram;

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
    testing::TempDir dir;
    EnvChanges env = plainEnvironment();
    env["LD_PRELOAD"] = ZELK_DISCLAIM_SHIM;
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    env["ZELK_TEST_DISCLAIM_LOG"] = dir.file("calls");
    auto result = runProgram(argv, env);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.err, kUsageLine);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("calls")));
  }
}

}  // namespace
}  // namespace messagesd

// The built zelk-messages program: its modes, outputs and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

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

const std::vector<std::string> kAsNobody{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups"};

EnvChanges disclaimedEnvironment() {
  EnvChanges env = plainEnvironment();
  env["ZELK_MESSAGES_DISCLAIMED"] = "1";
  return env;
}

// A Messages database with one conversation and a few of the user's own messages.
void buildSampleDatabase(const std::string& path) {
  testing::FixtureDb db(path);
  int64_t chat = db.addChat({.guid = "iMessage;-;+15551234567", .identifier = "+15551234567",
                             .handles = {"+15551234567"}});
  db.addMessage({.chat = chat, .text = "hello", .date = 700000000, .sender = "+15551234567"});
  for (int i = 0; i < 3; ++i) {
    db.addMessage({.chat = chat, .text = "mine", .date = 700000100 + i, .fromMe = true,
                   .destinationCallerId = "+1 (555) 000-1111"});
  }
  db.close();
}

TEST(Program, CheckOnAReadableDatabasePrintsTheSortedReportAndExits0) {
  testing::TempDir dir;
  buildSampleDatabase(dir.file("chat.db"));
  auto result = runProgram({ZELK_MESSAGES_PROGRAM, "check", "--db", dir.file("chat.db")}, disclaimedEnvironment());
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "{\"access\":true,\"binary\":\"" + std::string(ZELK_MESSAGES_PROGRAM) +
                            "\",\"contacts\":\"notDetermined\",\"db\":\"" + dir.file("chat.db") +
                            "\",\"snapshot\":false}\n");
  EXPECT_EQ(result.err, "");
}

TEST(Program, CheckReportsAnUnreadableDatabaseWithItsErrorCode) {
  testing::TempDir dir;
  buildSampleDatabase(dir.file("chat.db"));
  {
    std::ofstream junk(dir.file("junk.db"));
    junk << "this is not a database, it is a text file long enough to have a header........";
  }
  // The folder only root may enter: nobody cannot even tell whether the file is there.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  struct Case {
    std::vector<std::string> prefix;
    std::string db;
    int code;
    std::string errorCode;
  } cases[] = {
      {{}, dir.file("missing.db"), 1, "not_found"},
      {{}, dir.file("junk.db"), 1, "db"},
      {kAsNobody, dir.file("chat.db"), 3, "no_access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    std::vector<std::string> argv = c.prefix;
    for (const char* a : {ZELK_MESSAGES_PROGRAM, "check", "--db"}) argv.push_back(a);
    argv.push_back(c.db);
    auto result = runProgram(argv, disclaimedEnvironment());
    EXPECT_EQ(result.code, c.code) << result.err;
    auto report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report["access"], false);
    EXPECT_EQ(report["db"], c.db);
    EXPECT_EQ(report["error"]["code"], c.errorCode);
    EXPECT_TRUE(report["error"]["message"].is_string());
    EXPECT_EQ(report["binary"], ZELK_MESSAGES_PROGRAM);
    EXPECT_TRUE(report.contains("contacts"));
    EXPECT_FALSE(report.contains("snapshot"));
  }
}

TEST(Program, CheckThroughASupervisorPrintsOnceAndPassesTheExitCodeOn) {
  testing::TempDir dir;
  buildSampleDatabase(dir.file("chat.db"));
  EnvChanges env = plainEnvironment();
  env["LD_PRELOAD"] = ZELK_DISCLAIM_SHIM;
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  for (auto [db, code] : {std::pair{dir.file("chat.db"), 0}, std::pair{dir.file("none.db"), 1}}) {
    auto result = runProgram({ZELK_MESSAGES_PROGRAM, "check", "--db", db}, env);
    EXPECT_EQ(result.code, code);
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

TEST(Program, WithoutTheDisclaimCallEveryModeWarnsAndRunsItself) {
  testing::TempDir dir;
  auto result = runProgram({ZELK_MESSAGES_PROGRAM, "check", "--db", dir.file("none.db")}, plainEnvironment());
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.err, "zelk-messages: can't disclaim responsibility; privacy checks go to the parent process\n");
  EXPECT_NE(result.out.find("\"access\":false"), std::string::npos);
}

}  // namespace
}  // namespace messagesd

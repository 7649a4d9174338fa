// The built zelk-messages program: its modes, outputs and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_line.h"
#include "platform/speech.h"
#include "tests/support/fifo_trap.h"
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
  EnvChanges env = disclaimedEnvironment();
  env["HOME"] = dir.path();  // no contact folder there
  auto result = runProgram({ZELK_MESSAGES_PROGRAM, "check", "--db", dir.file("chat.db")}, env);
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
  testing::FifoTrap fifo(dir.file("fifo.db"));
  std::filesystem::create_directory(dir.file("folder.db"));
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
      {{}, dir.file("fifo.db"), 1, "not_found"},
      {{}, dir.file("folder.db"), 1, "not_found"},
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
  EXPECT_FALSE(fifo.opened());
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

TEST(Program, ContactsAuthFollowsTheContactFolder) {
  testing::TempDir home;
  std::string folder = home.file(".local/share/contacts");
  auto run = [&](const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.push_back(ZELK_MESSAGES_PROGRAM);
    argv.push_back("contacts-auth");
    EnvChanges env = disclaimedEnvironment();
    env["HOME"] = home.path();
    return runProgram(argv, env);
  };
  auto absent = run({});
  EXPECT_EQ(absent.out, "{\"contacts\":\"notDetermined\"}\n");
  EXPECT_EQ(absent.code, 3);

  std::filesystem::create_directories(folder);
  auto readable = run({});
  EXPECT_EQ(readable.out, "{\"contacts\":\"authorized\"}\n");
  EXPECT_EQ(readable.code, 0);

  // Readable by root only: nobody finds it there but cannot read it.
  std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::replace);
  std::filesystem::permissions(home.file(".local"), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::replace);
  std::filesystem::permissions(home.file(".local/share"),
                               std::filesystem::perms::owner_all | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::replace);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  auto denied = run(kAsNobody);
  EXPECT_EQ(denied.out, "{\"contacts\":\"denied\"}\n");
  EXPECT_EQ(denied.code, 3);
}

TEST(Program, SpeechAuthAnswersWithTheOnDeviceEnginesWord) {
  std::string word = OnDeviceSpeech().access();
  auto result = runProgram({ZELK_MESSAGES_PROGRAM, "speech-auth"}, disclaimedEnvironment());
  EXPECT_EQ(result.out, "{\"speech\":\"" + word + "\"}\n");
  EXPECT_EQ(result.code, word == "authorized" ? 0 : 3);
  EXPECT_EQ(result.err, "");
}

class SendTestProgram : public ::testing::Test {
 protected:
  void SetUp() override { buildSampleDatabase(db); }
  testing::RunResult run(std::vector<std::string> tail, const std::string& input = "") {
    std::vector<std::string> argv{ZELK_MESSAGES_PROGRAM, "send-test", "--db", db};
    argv.insert(argv.end(), tail.begin(), tail.end());
    return runProgram(argv, disclaimedEnvironment(), input);
  }
  testing::TempDir dir;
  std::string db = dir.file("chat.db");
};

TEST_F(SendTestProgram, WithoutToItListsTheOwnAddressesAndExits4) {
  auto result = run({});
  EXPECT_EQ(result.code, 4);
  EXPECT_EQ(result.out, "{\"own\":[\"+1 (555) 000-1111\"],\"sent\":false}\n");
  EXPECT_EQ(result.err, "zelk-messages: send-test needs --to <one of your own addresses>: +1 (555) 000-1111\n");
}

TEST_F(SendTestProgram, AForeignAddressIsRefusedWithExit4) {
  auto result = run({"--to", "+15551234567", "--yes"});
  EXPECT_EQ(result.code, 4);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "zelk-messages: +15551234567 isn't one of your own addresses (+1 (555) 000-1111); send-test only "
            "messages yourself\n");
}

TEST_F(SendTestProgram, AnAnswerOtherThanYesOrTheEndOfInputSendsNothing) {
  for (const char* input : {"n\n", "\n", ""}) {
    SCOPED_TRACE(::testing::PrintToString(input));
    auto result = run({"--to", "5550001111"}, input);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Send a test iMessage to your own address 5550001111? [y/N] zelk-messages: not sent\n");
  }
}

TEST_F(SendTestProgram, AConfirmedSendWithoutTheScriptingProgramReportsTheFailure) {
  // This system has no osascript: the sender cannot start and the failure is reported as JSON.
  auto result = run({"--to", "5550001111"}, "Yes\n");
  EXPECT_EQ(result.code, 1);
  auto report = nlohmann::json::parse(result.out);
  EXPECT_EQ(report["sent"], false);
  EXPECT_EQ(report["error"]["code"], "db");
  EXPECT_EQ(result.err, "Send a test iMessage to your own address 5550001111? [y/N] ");
}

}  // namespace
}  // namespace messagesd

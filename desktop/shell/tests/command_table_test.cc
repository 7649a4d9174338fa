// The whole command table as the pages see it: every name, whether it runs on the main thread or
// as a task, and the argument types each one insists on before its body runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app_handle.h"
#include "chat/bridge.h"
#include "commands/table.h"
#include "files/files.h"
#include "support/command_harness.h"
#include "support/fake_shell.h"
#include "support/scratch_folder.h"
#include "updates/updater_state.h"

namespace zelk {
namespace {

using nlohmann::json;

const std::map<std::string, bool> kCommands = {
    // name, asynchronous
    {"app_info", false},      {"daemon_status", false},  {"hide_window", false},   {"ui_report", false},
    {"open_url", true},       {"open_logs", true},      {"restart_zelk", false},  {"uninstall_plan", false},
    {"setup_run", false},     {"phone_api", true},       {"messages_api", true},   {"keys_api", true},
    {"ai_api", true},         {"pair_code", false},      {"qr_svg", false},        {"chat_connect", false},
    {"chat_send", false},     {"open_settings", false},  {"appearance_get", false}, {"appearance_set", false},
    {"files_take", false},    {"file_hash", true},       {"file_chunk", true},     {"file_forget", false},
    {"download_begin", false}, {"download_append", false}, {"download_finish", false}, {"download_abort", false},
    {"path_open", true},      {"path_reveal", true},
};

TEST(CommandTable, HoldsTheThirtyCommandsWithTheirKinds) {
  CommandTable table = makeCommandTable();
  std::vector<std::string> expected;
  for (const auto& [name, async] : kCommands) expected.push_back(name);
  EXPECT_EQ(expected.size(), 30u);
  EXPECT_EQ(table.names(), expected);
  for (const auto& [name, async] : kCommands) {
    const Command* command = table.find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->async, async) << name;
    // Only chat_send and restart_zelk start on the main thread and answer later: once the line is
    // written, once the restart has ended.
    EXPECT_EQ(static_cast<bool>(command->start), name == "chat_send" || name == "restart_zelk") << name;
  }
}

TEST(CommandTable, UnknownNameReachesNoBody) { EXPECT_EQ(makeCommandTable().find("restart"), nullptr); }

// The real table over an app with its real parts; nothing may reach a body.
struct TableApp {
  testing::ScratchFolder dir;
  testing::CommandHarness harness{configIn(dir)};
  testing::FakeShell& shell = harness.shell;
  App& app = harness.app;

  TableApp() {
    app.setUpdaterState(std::make_shared<updates::UpdaterState>());
    app.setBridge(std::make_shared<chat::Bridge>([] { return std::string("/nonexistent"); }));
    app.setFiles(std::make_shared<files::Files>());
  }
  static Config configIn(const testing::ScratchFolder& dir) {
    Config config;
    config.cvBin = (dir.path() / "no-such-cv").string();
    config.stateDir = dir.path() / "state";
    config.fakeStream = (dir.path() / "no-such-stream").string();
    config.previewReason = "ZELK_PREVIEW=1";
    return config;
  }
  CommandResult call(const std::string& name, const json& args) { return harness.call(name, args, "chat"); }
};

struct BadArguments {
  const char* command;
  const char* args;  // JSON text
  const char* key;   // the key the argument error names
};

const BadArguments kBadArguments[] = {
    {"ui_report", R"({"text":"hi"})", "screen"},
    {"ui_report", R"({"screen":"welcome","text":null})", "text"},
    {"open_url", R"({"url":null})", "url"},
    {"setup_run", R"({"keys":null})", "args"},
    {"setup_run", R"({"args":null,"keys":null})", "args"},
    {"setup_run", R"({"args":["--apply"]})", "keys"},
    {"setup_run", R"({"args":["--apply"],"keys":[1]})", "keys"},
    {"setup_run", R"({"args":["--apply"],"keys":"k"})", "keys"},
    {"phone_api", R"({"body":{}})", "op"},
    {"phone_api", R"({"op":"list"})", "body"},
    {"messages_api", R"({"op":null,"body":{}})", "op"},
    {"keys_api", R"({"op":1,"body":{}})", "op"},
    {"ai_api", R"({"op":"get"})", "body"},
    {"pair_code", R"({"url":5})", "url"},
    {"qr_svg", R"({"text":null})", "text"},
    {"chat_send", R"({"gen":-1,"frame":{}})", "gen"},
    {"chat_send", R"({"gen":4294967296,"frame":{}})", "gen"},
    {"chat_send", R"({"gen":1.5,"frame":{}})", "gen"},
    {"chat_send", R"({"gen":null,"frame":{}})", "gen"},
    {"chat_send", R"({"gen":1})", "frame"},
    {"appearance_set", R"({"theme":null})", "mode"},
    {"appearance_set", R"({"mode":null})", "theme"},
    {"appearance_set", R"({"theme":5,"mode":null})", "theme"},
    {"file_hash", R"({"path":null})", "path"},
    {"file_chunk", R"({"path":"/a","offset":-1,"length":1})", "offset"},
    {"file_chunk", R"({"path":"/a","offset":0})", "length"},
    {"file_chunk", R"({"path":"/a","offset":0,"length":"1"})", "length"},
    {"file_forget", R"({})", "path"},
    {"download_begin", R"({"name":"a.txt","size":"12"})", "size"},
    {"download_begin", R"({"size":12})", "name"},
    {"download_append", R"({"id":1})", "data"},
    {"download_append", R"({"id":1,"data":null})", "data"},
    {"download_finish", R"({"id":"1"})", "id"},
    {"download_abort", R"({"id":-1})", "id"},
    {"path_open", R"({"path":null})", "path"},
    {"path_reveal", R"({})", "path"},
};

void PrintTo(const BadArguments& c, std::ostream* out) { *out << c.command << " " << c.args; }

class CommandArgumentTypes : public ::testing::TestWithParam<BadArguments> {};

TEST_P(CommandArgumentTypes, FailWithTheArgumentErrorBeforeTheBody) {
  const BadArguments& c = GetParam();
  TableApp t;
  CommandResult result = t.call(c.command, json::parse(c.args));
  EXPECT_FALSE(result.ok);
  const std::string prefix = std::string("invalid args `") + c.key + "` for command `" + c.command + "`: ";
  EXPECT_EQ(result.error.substr(0, prefix.size()), prefix) << result.error;
  EXPECT_TRUE(t.shell.calls().empty());
  EXPECT_TRUE(t.app.files().take().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, CommandArgumentTypes, ::testing::ValuesIn(kBadArguments),
                         [](const auto& info) { return std::string(info.param.command) + "_" + info.param.key + "_" +
                                                       std::to_string(info.index); });

// Null stands for "none" only in the readers of the keys that allow it; the key is still required.
TEST(OptionalArguments, NullIsNoneButAMissingKeyIsAnError) {
  testing::FakeShell shell;
  App app(Config{}, shell);
  const json given = json::parse(R"({"theme":null,"keys":null,"mode":"dark","list":["a"],"body":null})");
  CommandCall call{app, "main", "appearance_set", given};
  EXPECT_EQ(args::optionalText(call, "theme"), std::nullopt);
  EXPECT_EQ(args::optionalText(call, "mode"), "dark");
  EXPECT_EQ(args::optionalTextList(call, "keys"), std::nullopt);
  EXPECT_EQ(args::optionalTextList(call, "list"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(args::any(call, "body").is_null());
  EXPECT_THROW(args::optionalText(call, "absent"), ArgumentError);
  EXPECT_THROW(args::optionalTextList(call, "absent"), ArgumentError);
  EXPECT_THROW(args::text(call, "theme"), ArgumentError);
  EXPECT_THROW(args::textList(call, "keys"), ArgumentError);
}

}  // namespace
}  // namespace zelk

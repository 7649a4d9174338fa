#include "chat/bridge.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_handle.h"
#include "commands/table.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/scratch_folder.h"

namespace zelk::chat {
namespace {

using nlohmann::json;
using testing::FakeShell;
using testing::readFile;
using testing::ScratchFolder;

const std::string kSynthetic = R"({"msg":"the connection to Zelk ended","t":"closed"})";
const std::string kPath = "/fixed/bin:/usr/bin:/bin";

struct Frame {
  std::string label;
  uint32_t gen;
  std::string text;  // the frame as the page gets it
  bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Frame& f) {
  return out << f.label << "#" << f.gen << " " << f.text;
}

bool running(int pid) { return ::kill(pid, 0) == 0; }

class BridgeTest : public ::testing::Test {
 protected:
  std::vector<Frame> frames() const {
    std::vector<Frame> out;
    for (const auto& e : shell.events()) {
      if (e.event != "chat-frame") continue;
      out.push_back({e.target, e.payload.at("gen").get<uint32_t>(), e.payload.at("frame").dump()});
    }
    return out;
  }
  // Waits, generously, until a frame matches; the test then checks what arrived.
  std::vector<Frame> waitFor(const std::function<bool(const Frame&)>& match) const {
    std::vector<Frame> got;
    testing::eventually([&] {
      got = frames();
      return std::any_of(got.begin(), got.end(), match);
    });
    return got;
  }
  std::vector<Frame> waitForClosed(const std::string& label, uint32_t gen) const {
    return waitFor([&](const Frame& f) { return f.label == label && f.gen == gen && f.text.find("closed") != std::string::npos; });
  }
  // The pid a child announced in its first line.
  int waitForReady(const std::string& label, uint32_t gen) const {
    for (const auto& f : waitFor([&](const Frame& f) { return f.label == label && f.gen == gen && f.text.find("ready") != std::string::npos; })) {
      if (f.label == label && f.gen == gen && f.text.find("ready") != std::string::npos)
        return json::parse(f.text).at("pid").get<int>();
    }
    ADD_FAILURE() << "no ready frame from " << label << "#" << gen;
    return -1;
  }
  // A fake host tool: notes its arguments and PATH, whether the child before it still ran, says
  // it is ready with its pid, then runs `rest`.
  std::string cv(const std::string& rest, const std::string& name = "cv") {
    std::string d = "'" + dir.path().string() + "/";
    return dir
        .script(name, "echo \"$*\" >> " + d + "argv'\necho \"$PATH\" >> " + d + "path'\n" +
                          "prev=$(tail -n 1 " + d + "pids' 2>/dev/null)\n" +
                          "if [ -n \"$prev\" ]; then if kill -0 $prev 2>/dev/null; then echo alive; else echo gone; fi >> " +
                          d + "seen'; fi\necho $$ >> " + d + "pids'\n" + "echo '{\"t\":\"ready\",\"pid\":'$$'}'\n" + rest)
        .string();
  }
  // chat_send as its caller sees it: the outcome, once the bridge gives one.
  std::optional<std::string> send(const std::string& label, uint32_t gen, const json& frame) {
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> result = outcome->get_future();
    bridge->send(label, gen, frame, [outcome](std::optional<std::string> error) { outcome->set_value(std::move(error)); });
    if (result.wait_for(testing::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "chat_send was never answered";
      return "never answered";
    }
    return result.get();
  }
  uint32_t connect(const std::string& program, const std::string& label) {
    std::string error;
    auto gen = bridge->connect(shell, program, label, &error);
    EXPECT_TRUE(gen) << error;
    return gen.value_or(0);
  }

  ScratchFolder dir;
  FakeShell shell;
  std::unique_ptr<Bridge> bridge = std::make_unique<Bridge>([] { return kPath; }, std::chrono::milliseconds(300));
};

TEST_F(BridgeTest, FirstConnectIsGenerationOneAndReconnectEndsTheOldChildBeforeTheNewStarts) {
  std::string program = cv("exec cat");
  EXPECT_EQ(connect(program, "chat"), 1u);
  int first = waitForReady("chat", 1);
  EXPECT_EQ(connect(program, "chat"), 2u);
  EXPECT_FALSE(running(first));  // killed and reaped before connect returned
  waitForReady("chat", 2);
  auto got = waitForClosed("chat", 1);
  EXPECT_NE(std::find(got.begin(), got.end(), Frame{"chat", 1, kSynthetic}), got.end());
  EXPECT_EQ(readFile(dir / "argv"), "bridge --name Mac\nbridge --name Mac\n");
  EXPECT_EQ(readFile(dir / "path"), kPath + "\n" + kPath + "\n");
  EXPECT_EQ(readFile(dir / "seen"), "gone\n");
  EXPECT_EQ(bridge->generation("chat"), 2u);
}

TEST_F(BridgeTest, WindowsHoldIndependentChildren) {
  std::string program = cv("exec cat");
  ASSERT_EQ(connect(program, "chat"), 1u);
  ASSERT_EQ(connect(program, "settings"), 2u);
  int settingsPid = waitForReady("settings", 2);
  ASSERT_EQ(connect(program, "chat"), 3u);
  EXPECT_TRUE(running(settingsPid));
  EXPECT_EQ(send("settings", 2, json{{"id", "q1"}}), std::nullopt);
  auto got = waitFor([](const Frame& f) { return f.text == R"({"id":"q1"})"; });
  EXPECT_NE(std::find(got.begin(), got.end(), Frame{"settings", 2, R"({"id":"q1"})"}), got.end());
  for (const auto& f : got) EXPECT_FALSE(f.label == "settings" && f.text.find("closed") != std::string::npos) << f;
}

TEST_F(BridgeTest, RequestsAreOneCompactLineWithSortedKeysAndStaleGenerationsWriteNothing) {
  std::string program = cv("while IFS= read -r line; do printf '%s\\n' \"$line\" >> '" + dir.path().string() +
                           "/input'; echo '{\"ack\":1}'; done");
  ASSERT_EQ(connect(program, "chat"), 1u);
  ASSERT_EQ(connect(program, "chat"), 2u);
  waitForReady("chat", 2);
  EXPECT_EQ(send("chat", 1, json{{"id", "stale"}}), "not connected");
  EXPECT_EQ(send("chat", 3, json{{"id", "future"}}), "not connected");
  EXPECT_EQ(send("settings", 2, json{{"id", "other window"}}), "not connected");
  json frame = json::parse(R"({"op":"send","id":"q1","body":{"z":[1,2],"a":"x y"}})");
  EXPECT_EQ(send("chat", 2, frame), std::nullopt);
  waitFor([](const Frame& f) { return f.text == R"({"ack":1})"; });
  EXPECT_EQ(readFile(dir / "input"), R"({"body":{"a":"x y","z":[1,2]},"id":"q1","op":"send"})" "\n");
}

TEST_F(BridgeTest, OnlyObjectsAreRequests) {
  ASSERT_EQ(connect(cv("exec cat"), "chat"), 1u);
  for (const char* text : {"[1]", "\"text\"", "3", "null", "true"})
    EXPECT_EQ(send("chat", 1, json::parse(text)), "a request is a JSON object") << text;
  EXPECT_EQ(send("nobody", 1, json::array()), "a request is a JSON object");
}

TEST_F(BridgeTest, ChildLinesAreRelayedAsJsonWithSortedKeysAndUnparsableOnesSkipped) {
  ASSERT_EQ(connect(cv("printf '%s\\n' '{\"b\":1,\"a\":{\"d\":2,\"c\":3}}' '[3,1]' 'plain text' '' '  42  ' "
                       "'{\"x\":1} more' '\"s\"' 'null' '{\"t\":\"evt\"}'\nprintf '{\"last\":true}\\r\\n'"),
                    "chat"),
            1u);
  auto got = waitForClosed("chat", 1);
  std::vector<std::string> texts;
  for (const auto& f : got) texts.push_back(f.text);
  ASSERT_FALSE(texts.empty());
  texts.erase(texts.begin());  // the ready line
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"a":{"c":3,"d":2},"b":1})", "[3,1]", "42", "\"s\"", "null",
                                             R"({"t":"evt"})", R"({"last":true})", kSynthetic}));
  // The payload itself carries gen first, then the frame.
  FramePayload payload{7, json::parse(R"({"b":1,"a":2})")};
  EXPECT_EQ(payload.toJson().dump(), R"({"gen":7,"frame":{"a":2,"b":1}})");
  for (const auto& e : shell.events()) {
    if (e.event != "chat-frame") continue;
    EXPECT_EQ(e.payload.dump().rfind("{\"gen\":1,\"frame\":", 0), 0u) << e.payload.dump();
  }
}

TEST_F(BridgeTest, HostClosingFrameReplacesTheSyntheticOne) {
  struct Case {
    const char* script;
    std::vector<std::string> after;  // frames after the ready line
  } cases[] = {
      {"echo '{\"t\":\"closed\",\"msg\":\"bye\"}'", {R"({"msg":"bye","t":"closed"})"}},
      {"echo '{\"t\":\"closed\"}'; echo '{\"t\":\"evt\"}'", {R"({"t":"closed"})", R"({"t":"evt"})"}},
      {"exit 0", {kSynthetic}},
      {"echo '{\"t\":\"closing\"}'; echo '[\"closed\"]'", {R"({"t":"closing"})", R"(["closed"])", kSynthetic}},
  };
  int n = 0;
  for (const auto& c : cases) {
    FakeShell own;
    std::string program = cv(c.script, "cv" + std::to_string(n++));
    {
      Bridge b([] { return kPath; });
      std::string error;
      ASSERT_TRUE(b.connect(own, program, "chat", &error)) << error;
      testing::eventually([&] { return own.events().size() >= 1 + c.after.size(); });
    }  // destroying the bridge waits for its reader, so a frame too many would show
    std::vector<std::string> texts;
    for (const auto& e : own.events()) texts.push_back(e.payload.at("frame").dump());
    ASSERT_FALSE(texts.empty()) << c.script;
    texts.erase(texts.begin());
    EXPECT_EQ(texts, c.after) << c.script;
  }
}

TEST_F(BridgeTest, LinesNestedPastAThousandLevelsAreSkipped) {
  std::string d = dir.path().string();
  dir.write("deep", std::string(200000, '[') + std::string(200000, ']') + "\n" + std::string(1000, '[') +
                        std::string(1000, ']') + "\n{\"after\":\"[[[\"}\n");
  ASSERT_EQ(connect(cv("cat '" + d + "/deep'"), "chat"), 1u);
  auto got = waitForClosed("chat", 1);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].text, std::string(1000, '[') + std::string(1000, ']'));
  EXPECT_EQ(got[2].text, R"({"after":"[[["})");
  EXPECT_EQ(got[3].text, kSynthetic);
}

TEST_F(BridgeTest, ALineThatIsNotUtf8EndsTheRelay) {
  ASSERT_EQ(connect(cv("echo '{\"a\":1}'; printf '\"\\377\"\\n'; echo '{\"b\":2}'; exec cat"), "chat"), 1u);
  auto got = waitForClosed("chat", 1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].text, R"({"a":1})");
  EXPECT_EQ(got[2], (Frame{"chat", 1, kSynthetic}));
}

TEST_F(BridgeTest, AnEndlessLineEndsTheRelayOnceItOutgrowsTheLongestFrame) {
  // One line without end, 8 KiB at a time; the child counts the pieces its output took.
  const std::string pieces = (dir / "pieces").string();
  ASSERT_EQ(connect(cv("block=$(printf '%08192d' 0); n=0\nwhile printf %s \"$block\"; do n=$((n+1)); echo $n > '" +
                       pieces + "'; done"),
                    "chat"),
            1u);
  auto got = waitForClosed("chat", 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (Frame{"chat", 1, kSynthetic}));
  bridge->closeWindow("chat");  // as the page's reconnect does; nothing more can leave the child
  // What the relay read before it let go, what the pipe held and a piece in flight, with room
  // to spare: nothing near the endless rest.
  EXPECT_LE(std::stoul("0" + readFile(pieces)) * 8192, kMaxFrameLine + (1u << 20));
}

TEST_F(BridgeTest, RequestLinesReachTheChildInTheOrderSentAndEachSendHearsOnceItsLineIsTaken) {
  ASSERT_EQ(connect(cv("exec cat"), "chat"), 1u);
  waitForReady("chat", 1);
  struct Outcomes {
    std::mutex lock;
    std::vector<int> taken;
    std::vector<std::string> errors;
  };
  auto outcomes = std::make_shared<Outcomes>();
  constexpr int kLines = 200;
  for (int i = 0; i < kLines; ++i) {
    bridge->send("chat", 1, json{{"n", i}}, [outcomes, i](std::optional<std::string> error) {
      std::lock_guard<std::mutex> guard(outcomes->lock);
      if (error) outcomes->errors.push_back(*error);
      else outcomes->taken.push_back(i);
    });
  }
  auto got = waitFor([](const Frame& f) { return f.text == R"({"n":199})"; });
  std::vector<std::string> echoed, expected;
  for (const auto& f : got)
    if (f.text.rfind(R"({"n":)", 0) == 0) echoed.push_back(f.text);
  for (int i = 0; i < kLines; ++i) expected.push_back(R"({"n":)" + std::to_string(i) + "}");
  EXPECT_EQ(echoed, expected);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard<std::mutex> guard(outcomes->lock);
    return outcomes->taken.size() + outcomes->errors.size() == kLines;
  }));
  std::lock_guard<std::mutex> guard(outcomes->lock);
  EXPECT_TRUE(outcomes->errors.empty());
  EXPECT_TRUE(std::is_sorted(outcomes->taken.begin(), outcomes->taken.end()));
}

TEST_F(BridgeTest, MissingToolFailsAndTheNextConnectTakesANewGeneration) {
  std::string error;
  EXPECT_EQ(bridge->connect(shell, "/nonexistent/cv", "chat", &error), std::nullopt);
  EXPECT_EQ(error, "couldn't start /nonexistent/cv: No such file or directory (os error 2)");
  EXPECT_EQ(send("chat", 1, json::object()), "not connected");
  EXPECT_EQ(connect(cv("exec cat"), "chat"), 2u);
}

TEST_F(BridgeTest, FailedConnectLeavesTheWindowWithoutItsOldBridge) {
  ASSERT_EQ(connect(cv("exec cat"), "chat"), 1u);
  int pid = waitForReady("chat", 1);
  std::string error;
  EXPECT_FALSE(bridge->connect(shell, (dir / "missing").string(), "chat", &error));
  EXPECT_FALSE(running(pid));
  EXPECT_EQ(bridge->generation("chat"), std::nullopt);
}

TEST_F(BridgeTest, WriteToAChildThatExitedFailsAndClearsTheEntry) {
  ASSERT_EQ(connect(cv("exit 0"), "chat"), 1u);
  waitForClosed("chat", 1);
  EXPECT_EQ(bridge->generation("chat"), 1u);  // stays until a write fails or the window reconnects
  // Until the child's input is gone a line may still fit in the pipe; the pipe fills long before
  // this ends, and then the write fails as well.
  std::optional<std::string> result;
  for (int i = 0; i < 100000 && !result; ++i) result = send("chat", 1, json{{"n", i}});
  EXPECT_EQ(result, "not connected");
  EXPECT_EQ(bridge->generation("chat"), std::nullopt);
}

TEST_F(BridgeTest, AChildThatStopsReadingIsEndedInsteadOfHoldingEveryWindow) {
  ASSERT_EQ(connect(cv("exec sleep 600"), "chat"), 1u);
  int pid = waitForReady("chat", 1);
  json big = {{"data", std::string(1 << 20, 'x')}};
  EXPECT_EQ(send("chat", 1, big), "not connected");
  EXPECT_FALSE(running(pid));
  EXPECT_EQ(bridge->generation("chat"), std::nullopt);
}

TEST_F(BridgeTest, ClosingAWindowEndsItsBridge) {
  ASSERT_EQ(connect(cv("exec cat"), "chat"), 1u);
  int pid = waitForReady("chat", 1);
  bridge->closeWindow("chat");
  EXPECT_FALSE(running(pid));
  EXPECT_EQ(send("chat", 1, json::object()), "not connected");
  auto got = waitForClosed("chat", 1);
  EXPECT_EQ(got.back(), (Frame{"chat", 1, kSynthetic}));
  bridge->closeWindow("never opened");
}

TEST_F(BridgeTest, CommandsActForTheCallingWindow) {
  Config config;
  config.cvBin = cv("exec cat");
  App app(config, shell);
  app.setBridge(std::make_shared<Bridge>([] { return kPath; }));
  CommandTable table = makeCommandTable();
  auto call = [&](const std::string& window, const std::string& name, const json& args) {
    return CommandTable::invoke(*table.find(name), CommandCall{app, window, name, args});
  };
  CommandResult connected = call("settings", "chat_connect", json::object());
  ASSERT_TRUE(connected.ok) << connected.error;
  EXPECT_EQ(connected.value, 1);
  EXPECT_FALSE(table.find("chat_connect")->async);
  EXPECT_TRUE(call("settings", "chat_send", json{{"gen", 1}, {"frame", {{"id", "q1"}}}}).ok);
  EXPECT_EQ(call("chat", "chat_send", json{{"gen", 1}, {"frame", {{"id", "q1"}}}}).error, "not connected");
  EXPECT_EQ(call("settings", "chat_send", json{{"gen", 1}, {"frame", "text"}}).error, "a request is a JSON object");
  CommandResult negative = call("settings", "chat_send", json{{"gen", -1}, {"frame", json::object()}});
  EXPECT_FALSE(negative.ok);
  EXPECT_NE(negative.error.find("invalid args `gen`"), std::string::npos) << negative.error;
  auto got = waitFor([](const Frame& f) { return f.text == R"({"id":"q1"})"; });
  EXPECT_NE(std::find(got.begin(), got.end(), Frame{"settings", 1, R"({"id":"q1"})"}), got.end());
  for (const auto& f : got) EXPECT_EQ(f.label, "settings") << f;
}

}  // namespace
}  // namespace zelk::chat

#include "commands/command_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app_handle.h"
#include "chat/bridge.h"
#include "commands/table.h"
#include "files/files.h"
#include "host/host_restart.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/held_opener.h"
#include "support/held_service_manager.h"
#include "support/scoped_env.h"
#include "support/scratch_folder.h"

namespace zelk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Collects replies from whichever thread gives them.
struct Replies {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::string, CommandResult>> got;  // tag, result
  std::vector<std::thread::id> threads;

  CommandDispatcher::Reply to(std::string tag) {
    return [this, tag](const CommandResult& result) {
      std::lock_guard<std::mutex> guard(lock);
      got.emplace_back(tag, result);
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, testing::kPatience, [&] { return got.size() >= count; });
  }
  std::vector<std::pair<std::string, CommandResult>> seen() {
    std::lock_guard<std::mutex> guard(lock);
    return got;
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  testing::FakeShell shell;
  App app{Config{}, shell};
  std::atomic<int> bodies{0};

  CommandTable table() {
    CommandTable t;
    t.add("echo", {false, [this](const CommandCall& c) {
                     ++bodies;
                     return CommandResult::success(json{{"text", args::text(c, "text")}, {"window", c.window}});
                   }});
    t.add("chat_send", {false, [this](const CommandCall& c) {
                          ++bodies;
                          args::u32(c, "gen");
                          args::any(c, "frame");
                          return CommandResult::success();
                        }});
    t.add("download_begin", {true, [this](const CommandCall& c) {
                               ++bodies;
                               args::text(c, "name");
                               return CommandResult::success(args::u64(c, "size"));
                             }});
    t.add("refuse", {false, [](const CommandCall&) { return CommandResult::failure("Zelk can't open that link."); }});
    t.add("throws", {false, [](const CommandCall&) -> CommandResult { throw std::runtime_error("disk on fire"); }});
    t.add("throws_other", {true, [](const CommandCall&) -> CommandResult { throw 42; }});
    return t;
  }
};

TEST_F(DispatchTest, UnknownCommandIsRejectedWithoutReachingAnyBody) {
  CommandDispatcher dispatcher(app, table());
  Replies replies;
  dispatcher.dispatch("main", "restart", json::object(), replies.to("restart"));
  ASSERT_EQ(replies.got.size(), 1u);
  EXPECT_FALSE(replies.got[0].second.ok);
  EXPECT_EQ(replies.got[0].second.error, "command restart not found");
  EXPECT_EQ(bodies, 0);
}

TEST_F(DispatchTest, SynchronousCommandRunsAtOnceWithTheCallingWindow) {
  CommandDispatcher dispatcher(app, table());
  Replies replies;
  dispatcher.dispatch("chat", "echo", json{{"text", "hi"}}, replies.to("a"));
  dispatcher.dispatch("main", "echo", json{{"text", "there"}}, replies.to("b"));
  // Both answered before dispatch returned, in arrival order, on this thread.
  ASSERT_EQ(replies.got.size(), 2u);
  EXPECT_EQ(json(replies.got[0].second.value), (json{{"text", "hi"}, {"window", "chat"}}));
  EXPECT_EQ(json(replies.got[1].second.value), (json{{"text", "there"}, {"window", "main"}}));
  EXPECT_EQ(replies.threads[0], std::this_thread::get_id());
}

TEST_F(DispatchTest, ArgumentErrorsFailBeforeTheBodyDoesAnything) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"chat_send", json{{"gen", -1}, {"frame", json::object()}},
       "invalid args `gen` for command `chat_send`: invalid type: number, expected u32"},
      {"chat_send", json{{"gen", 1}}, "invalid args `frame` for command `chat_send`: command chat_send missing required key frame"},
      {"download_begin", json{{"name", "a.txt"}, {"size", "12"}},
       "invalid args `size` for command `download_begin`: invalid type: string, expected u64"},
      {"echo", json::array(), "invalid args for command `echo`: not an object"},
  };
  CommandDispatcher dispatcher(app, table());
  Replies replies;
  for (const auto& c : cases) dispatcher.dispatch("main", c.command, c.args, replies.to(c.command));
  ASSERT_TRUE(replies.waitFor(std::size(cases)));
  std::lock_guard<std::mutex> guard(replies.lock);
  for (const auto& c : cases) {
    auto it = std::find_if(replies.got.begin(), replies.got.end(), [&](auto& r) {
      return !r.second.ok && r.second.error == c.error;
    });
    EXPECT_NE(it, replies.got.end()) << c.error;
  }
}

TEST_F(DispatchTest, BodyErrorsAndExceptionsBecomeTheRejectionText) {
  CommandDispatcher dispatcher(app, table());
  Replies replies;
  dispatcher.dispatch("main", "refuse", json::object(), replies.to("refuse"));
  dispatcher.dispatch("main", "throws", json::object(), replies.to("throws"));
  dispatcher.dispatch("main", "throws_other", json::object(), replies.to("throws_other"));
  ASSERT_TRUE(replies.waitFor(3));
  std::lock_guard<std::mutex> guard(replies.lock);
  std::map<std::string, std::string> errors;
  for (auto& [tag, result] : replies.got) {
    EXPECT_FALSE(result.ok) << tag;
    errors[tag] = result.error;
  }
  EXPECT_EQ(errors["refuse"], "Zelk can't open that link.");
  EXPECT_EQ(errors["throws"], "disk on fire");
  EXPECT_EQ(errors["throws_other"], "command throws_other failed");
}

TEST_F(DispatchTest, AsynchronousCommandsRunTogetherAndFinishInAnyOrder) {
  // "slow" can only finish after "fast" has: with one call at a time this would never end.
  std::promise<void> fastDone;
  std::shared_future<void> fastDoneFuture = fastDone.get_future().share();
  CommandTable t;
  t.add("slow", {true, [fastDoneFuture](const CommandCall&) {
                   if (fastDoneFuture.wait_for(testing::kPatience) != std::future_status::ready) {
                     return CommandResult::failure("stuck");
                   }
                   return CommandResult::success("slow");
                 }});
  t.add("fast", {true, [](const CommandCall&) { return CommandResult::success("fast"); }});
  CommandDispatcher dispatcher(app, std::move(t));
  Replies replies;
  auto fastReply = replies.to("fast");
  dispatcher.dispatch("chat", "slow", json::object(), replies.to("slow"));
  dispatcher.dispatch("chat", "fast", json::object(), [&](const CommandResult& r) {
    fastReply(r);
    fastDone.set_value();
  });
  ASSERT_TRUE(replies.waitFor(2));
  std::lock_guard<std::mutex> guard(replies.lock);
  EXPECT_EQ(replies.got[0].second.value, "fast");
  EXPECT_EQ(replies.got[1].second.value, "slow");
  EXPECT_NE(replies.threads[0], std::this_thread::get_id());  // bodies ran on workers
}

TEST_F(DispatchTest, EveryAsynchronousCallIsAnsweredOnce) {
  CommandDispatcher dispatcher(app, table());
  Replies replies;
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i)
    dispatcher.dispatch("main", "download_begin", json{{"name", "f"}, {"size", i}}, replies.to(std::to_string(i)));
  ASSERT_TRUE(replies.waitFor(kCalls));
  std::lock_guard<std::mutex> guard(replies.lock);
  EXPECT_EQ(replies.got.size(), size_t(kCalls));
  std::set<uint64_t> sizes;
  for (auto& [tag, result] : replies.got) {
    EXPECT_EQ(result.value.get<uint64_t>(), std::stoull(tag));
    sizes.insert(result.value.get<uint64_t>());
  }
  EXPECT_EQ(sizes.size(), size_t(kCalls));
}

TEST_F(DispatchTest, EndingWithQueuedCallsDoesNotWaitForThem) {
  // The last queued call's reply tells when it is destroyed without having run: only the ending
  // dispatcher can do that while the one worker is held by the first call.
  struct Notice {
    std::promise<void> promise;
    ~Notice() { promise.set_value(); }
  };
  auto notice = std::make_shared<Notice>();
  std::shared_future<void> dropped = notice->promise.get_future().share();
  std::promise<void> firstStarted;
  std::atomic<int> ran{0};
  CommandTable t;
  t.add("block", {true, [dropped, &firstStarted, &ran](const CommandCall&) {
                    if (++ran == 1) {
                      firstStarted.set_value();
                      dropped.wait_for(testing::kPatience);
                    }
                    return CommandResult::success();
                  }});
  Replies replies;
  {
    CommandDispatcher dispatcher(app, std::move(t), 1);
    for (int i = 0; i < 49; ++i) dispatcher.dispatch("main", "block", json::object(), replies.to("b"));
    dispatcher.dispatch("main", "block", json::object(),
                        [reply = replies.to("last"), notice = std::move(notice)](const CommandResult& r) { reply(r); });
    ASSERT_EQ(firstStarted.get_future().wait_for(testing::kPatience), std::future_status::ready);
  }
  EXPECT_EQ(ran, 1);
  std::lock_guard<std::mutex> guard(replies.lock);
  EXPECT_EQ(replies.got.size(), 1u);
}

// The app's own table: a command that opens something waits out the opener's grace on a worker, so
// the main loop (here the test's thread) answers other calls meanwhile.
struct OpeningCase {
  const char* command;
  const char* key;       // its one argument, null for none
  const char* argument;  // the argument's value and what the opener is given, by name: "link",
  const char* target;    // "logs" (the data folder's), "saved" (a file saved in this run) or "folder" (the saved file's)
};

const OpeningCase kOpeningCases[] = {
    {"open_url", "url", "link", "link"},
    {"open_logs", nullptr, nullptr, "logs"},
    {"path_open", "path", "saved", "saved"},
    {"path_reveal", "path", "saved", "folder"},  // with no bus tool, reveal opens the folder
};
void PrintTo(const OpeningCase& c, std::ostream* out) { *out << c.command; }

class OpeningCommand : public ::testing::TestWithParam<OpeningCase> {};

TEST_P(OpeningCommand, AnotherCallIsAnsweredWhileTheOpenerRunsOutItsGrace) {
  const OpeningCase& c = GetParam();
  testing::ScopedHome home;
  testing::ScratchFolder dir;
  testing::FakeShell shell;
  Config config;
  config.stateDir = dir / "state";
  App app(config, shell);
  app.setFiles(std::make_shared<files::Files>());
  CommandDispatcher dispatcher(app, makeCommandTable());
  testing::HeldOpener opener(dir);  // released before the dispatcher waits for its workers
  Replies replies;

  // A file saved in this run, for the commands that open only such files.
  dispatcher.dispatch("chat", "download_begin", json{{"name", "a.txt"}, {"size", 1}}, replies.to("begin"));
  ASSERT_TRUE(replies.seen().at(0).second.ok);
  const json id = replies.seen().at(0).second.value;
  dispatcher.dispatch("chat", "download_append", json{{"id", id}, {"data", "eA=="}}, replies.to("append"));  // "x"
  dispatcher.dispatch("chat", "download_finish", json{{"id", id}}, replies.to("finish"));
  ASSERT_EQ(replies.seen().size(), 3u);
  const std::string saved = replies.seen().at(2).second.value.get<std::string>();
  const std::map<std::string, std::string> named = {
      {"link", "https://example.com/"},
      {"logs", (config.stateDir / "logs").string()},
      {"saved", saved},
      {"folder", std::filesystem::path(saved).parent_path().string()},
  };
  const std::string target = named.at(c.target);
  const json args = c.key ? json{{c.key, named.at(c.argument)}} : json::object();

  dispatcher.dispatch("chat", c.command, args, replies.to(c.command));
  // Had the call waited for the opener, it would have been answered by now.
  EXPECT_EQ(replies.seen().size(), 3u);
  ASSERT_TRUE(testing::eventually([&] { return opener.log() == "started\n"; })) << opener.log();

  dispatcher.dispatch("chat", "app_info", json::object(), replies.to("app_info"));
  auto seen = replies.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].first, "app_info");
  EXPECT_TRUE(seen[3].second.ok);
  EXPECT_EQ(opener.log(), "started\n");  // still running when the answer came

  opener.release();
  ASSERT_TRUE(replies.waitFor(5));
  seen = replies.seen();
  EXPECT_EQ(seen[4].first, c.command);
  EXPECT_FALSE(seen[4].second.ok);
  EXPECT_EQ(seen[4].second.error, "Couldn't open " + target + ": no program on this computer opens it.");
  EXPECT_EQ(opener.log(), "started\nended\n");
}

INSTANTIATE_TEST_SUITE_P(Table, OpeningCommand, ::testing::ValuesIn(kOpeningCases),
                         [](const auto& info) { return std::string(info.param.command); });

// The restart waits for the service manager, which answers once the host has stopped: on a thread
// of its own, so the main loop (here the test's thread) and the one worker answer other calls
// meanwhile, and a second restart_zelk joins the restart under way.
TEST(RestartCommand, OtherCallsAreAnsweredWhileTheServiceManagerRestartsTheHost) {
  Replies replies;  // outlives the restart's thread
  testing::ScratchFolder dir;
  testing::FakeShell shell;
  Config config;
  config.live = true;
  App app(config, shell);
  app.setHostRestart(std::make_shared<HostRestart>([&app] { return restartZelk(app.config()); }));
  CommandDispatcher dispatcher(app, makeCommandTable(), 1);
  testing::HeldServiceManager systemctl(dir);  // released before the app waits for the restart

  dispatcher.dispatch("main", "restart_zelk", json::object(), replies.to("restart_zelk"));
  EXPECT_TRUE(replies.seen().empty());
  ASSERT_TRUE(testing::eventually([&] { return systemctl.log() == "started\n"; })) << systemctl.log();
  dispatcher.dispatch("chat", "restart_zelk", json::object(), replies.to("restart_zelk again"));

  dispatcher.dispatch("main", "app_info", json::object(), replies.to("app_info"));
  auto seen = replies.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "app_info");
  EXPECT_TRUE(seen[0].second.ok);
  // A task, on the only worker: refused at once, without an opener.
  dispatcher.dispatch("main", "open_url", json{{"url", "ftp://example.com/"}}, replies.to("open_url"));
  ASSERT_TRUE(replies.waitFor(2));
  seen = replies.seen();
  EXPECT_EQ(seen[1].first, "open_url");
  EXPECT_EQ(seen[1].second.error, "Zelk can't open that link.");
  EXPECT_EQ(systemctl.log(), "started\n");  // still running when the answers came, and only once

  systemctl.release();
  ASSERT_TRUE(replies.waitFor(4));
  seen = replies.seen();
  for (size_t i : {2, 3}) {
    EXPECT_TRUE(seen[i].second.ok) << seen[i].first;
    EXPECT_EQ(seen[i].second.value, "Zelk restarted.") << seen[i].first;
  }
  EXPECT_EQ((std::set<std::string>{seen[2].first, seen[3].first}),
            (std::set<std::string>{"restart_zelk", "restart_zelk again"}));
  EXPECT_EQ(systemctl.log(), "started\nended\n");
}

TEST_F(DispatchTest, ACommandThatAnswersLaterStartsInArrivalOrderAndAnswersWhenItsWorkIsDone) {
  std::vector<std::pair<std::string, Answer>> started;  // by the main thread only
  CommandTable t;
  t.add("later", Command([&started](const CommandCall& c, Answer answer) {
          started.emplace_back(args::text(c, "n"), std::move(answer));
        }));
  CommandDispatcher dispatcher(app, std::move(t));
  Replies replies;
  dispatcher.dispatch("chat", "later", json{{"n", "1"}}, replies.to("1"));
  dispatcher.dispatch("chat", "later", json{{"n", "2"}}, replies.to("2"));
  dispatcher.dispatch("chat", "later", json{{"n", 3}}, replies.to("3"));
  // Started before dispatch returned, in arrival order; only the argument error is answered.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].first, "1");
  EXPECT_EQ(started[1].first, "2");
  {
    std::lock_guard<std::mutex> guard(replies.lock);
    ASSERT_EQ(replies.got.size(), 1u);
    EXPECT_EQ(replies.got[0].first, "3");
    EXPECT_EQ(replies.got[0].second.error,
              "invalid args `n` for command `later`: invalid type: number, expected a string");
  }
  std::thread([&] {
    started[1].second(CommandResult::success("two"));
    started[0].second(CommandResult::failure("one failed"));
  }).join();
  ASSERT_TRUE(replies.waitFor(3));
  std::lock_guard<std::mutex> guard(replies.lock);
  EXPECT_EQ(replies.got[1].first, "2");
  EXPECT_EQ(replies.got[1].second.value, "two");
  EXPECT_EQ(replies.got[2].first, "1");
  EXPECT_EQ(replies.got[2].second.error, "one failed");
}

TEST_F(DispatchTest, ChatSendToAChildThatDoesNotReadHoldsUpNoOtherCommand) {
  testing::ScratchFolder dir;
  Config config;
  config.cvBin = dir.script("cv", "exec sleep 600").string();
  App bridged(config, shell);
  // No time limit the test could reach: the send waits for the child rather than gives up on it.
  bridged.setBridge(std::make_shared<chat::Bridge>([] { return std::string("/usr/bin:/bin"); }, testing::kPatience));
  CommandDispatcher dispatcher(bridged, makeCommandTable());
  Replies replies;
  dispatcher.dispatch("chat", "chat_connect", json::object(), replies.to("chat_connect"));
  // More than a pipe holds: the child's standard input fills and the line waits there.
  dispatcher.dispatch("chat", "chat_send", json{{"gen", 1}, {"frame", {{"data", std::string(1 << 20, 'x')}}}},
                      replies.to("chat_send"));
  dispatcher.dispatch("settings", "app_info", json::object(), replies.to("app_info"));
  {
    std::lock_guard<std::mutex> guard(replies.lock);
    ASSERT_EQ(replies.got.size(), 2u);
    EXPECT_EQ(replies.got[0].first, "chat_connect");
    EXPECT_EQ(replies.got[0].second.value, 1);
    EXPECT_EQ(replies.got[1].first, "app_info");
    EXPECT_TRUE(replies.got[1].second.ok);
  }
  // Ending the window's bridge, as its next connect would, ends the write; the send hears of it.
  bridged.bridge().closeWindow("chat");
  ASSERT_TRUE(replies.waitFor(3));
  std::lock_guard<std::mutex> guard(replies.lock);
  EXPECT_EQ(replies.got[2].first, "chat_send");
  EXPECT_EQ(replies.got[2].second.error, "not connected");
}

}  // namespace
}  // namespace zelk

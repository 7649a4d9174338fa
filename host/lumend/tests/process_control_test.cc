#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/process_control.h"

namespace lumend {
namespace {

TEST(WatchParent, ReturnsOnceTheParentChangesOrIsInit) {
  struct Case {
    pid_t atStart;
    std::vector<pid_t> parents;  // what each poll answers
    int sleeps;
  } const cases[] = {
      {400, {400, 400, 401}, 3},
      {400, {1}, 1},
      {1, {1}, 1},  // started under init: gone after the first interval
      {400, {400, 400, 400, 400, 77}, 5},
  };
  for (const Case& c : cases) {
    size_t polls = 0;
    int sleeps = 0;
    watchParent(c.atStart, [&] { return c.parents.at(polls++); }, [&] { ++sleeps; });
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(polls, c.parents.size());
  }
}

struct Exited {
  int code;
};

// A flush that blocks until the test lets it go, so a hanging session can be played.
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  bool flushed = false;
  void release() {
    std::lock_guard<std::mutex> g(lock);
    open = true;
    cv.notify_all();
  }
};

TEST(Shutdown, FlushesThenPrintsStatisticsThenExitsZero) {
  auto gate = std::make_shared<Gate>();
  gate->open = true;
  std::vector<std::string> order;
  Shutdown::Hooks hooks;
  hooks.flush = [gate] {
    std::lock_guard<std::mutex> g(gate->lock);
    gate->flushed = true;
  };
  hooks.statsLine = [&] {
    std::lock_guard<std::mutex> g(gate->lock);
    order.push_back(gate->flushed ? "stats after flush" : "stats before flush");
    return std::string();
  };
  hooks.exit = [&](int code) {
    order.push_back("exit " + std::to_string(code));
    throw Exited{code};
  };
  hooks.flushWait = std::chrono::seconds(30);
  Shutdown shutdown(std::move(hooks));
  EXPECT_FALSE(shutdown.finishing());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(shutdown.finish(), Exited);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // did not wait it out
  EXPECT_TRUE(shutdown.finishing());
  EXPECT_EQ(order, (std::vector<std::string>{"stats after flush", "exit 0"}));
}

TEST(Shutdown, GivesUpOnAFlushThatNeverCompletes) {
  auto gate = std::make_shared<Gate>();
  int exitCode = -1;
  Shutdown::Hooks hooks;
  hooks.flush = [gate] {
    std::unique_lock<std::mutex> g(gate->lock);
    gate->cv.wait(g, [&] { return gate->open; });
  };
  hooks.exit = [&](int code) {
    exitCode = code;
    throw Exited{code};
  };
  hooks.flushWait = std::chrono::milliseconds(100);
  Shutdown shutdown(std::move(hooks));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(shutdown.finish(), Exited);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(exitCode, 0);
  gate->release();  // lets the abandoned flush thread end
}

TEST(Shutdown, AFlushThatThrowsStillExits) {
  int exitCode = -1;
  Shutdown::Hooks hooks;
  hooks.flush = [] { throw std::runtime_error("session gone"); };
  hooks.exit = [&](int code) {
    exitCode = code;
    throw Exited{code};
  };
  Shutdown shutdown(std::move(hooks));
  EXPECT_THROW(shutdown.finish(), Exited);
  EXPECT_EQ(exitCode, 0);
}

}  // namespace
}  // namespace lumend

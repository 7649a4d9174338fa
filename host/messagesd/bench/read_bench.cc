// Times the chat store's reads over fixture databases, each read on a fresh connection as the
// server makes them (open, read, close).
//
// Page: thread.read of the newest 100 messages of a 10,000-message chat whose messages are
// interleaved with those of two other chats (30,000 messages, each with an attributed body), and
// its page statement alone in the join table's order and in ROWID order.
//
// Long: thread.read, threads.recent and search of a chat whose newest message holds a long text,
// 40 KiB against 200 MiB, in the text column and in the attributed body: the time of a read and
// how far it raises the peak resident size (measured in a forked child).
//
//   messagesd_read_bench [--only page|long] [--repeat R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "store/chat_store.h"
#include "tests/support/fixture_db.h"
#include "tests/support/resident_peak.h"

using namespace messagesd;
using namespace messagesd::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string only;
  int repeat = 50;
};

double millisecondsOf(const std::function<void()>& work) {
  auto start = SteadyClock::now();
  work();
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Median and 90th percentile of `repeat` runs, after one run to warm the page cache.
void timeRuns(const char* name, int repeat, const std::function<void()>& work) {
  work();
  std::vector<double> ms;
  for (int i = 0; i < repeat; ++i) ms.push_back(millisecondsOf(work));
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s p50 %8.3f ms   p90 %8.3f ms   (%d runs)\n", name, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 9 / 10)], repeat);
}

void page(const Options& o) {
  TempDir dir;
  std::string path = dir.file("chat.db");
  {
    FixtureDb fx(path);
    fx.exec("PRAGMA synchronous = OFF");
    std::vector<int64_t> chats;
    for (int c = 0; c < 3; ++c) {
      std::string handle = "+1555000000" + std::to_string(c);
      chats.push_back(fx.addChat({.guid = "iMessage;-;" + handle, .identifier = handle, .handles = {handle}}));
    }
    fx.exec("BEGIN");
    for (int i = 0; i < 30000; ++i) {
      std::string text = "message " + std::to_string(i) + " of the bench, long enough to look like one";
      fx.addMessage({.chat = chats[static_cast<size_t>(i % 3)], .text = text, .attributedBody = typedstreamBody(text),
                     .date = nanosAgo(30000.0 - i), .fromMe = i % 7 == 0, .read = true,
                     .sender = i % 7 == 0 ? std::nullopt : std::optional<std::string>("+15550000000")});
    }
    fx.exec("COMMIT");
  }
  std::printf("page: chat of 10,000 messages among 30,000\n");
  // The page statement alone, stepped through without decoding, in the join table's order and in
  // the messages' own ROWID order, which makes SQLite sort the chat.
  std::string walked = ChatStore(path, fixedNow).threadPageQuery(1, false);
  std::string sorted = walked;
  size_t order = sorted.find("ORDER BY cmj.message_id");
  if (order != std::string::npos) sorted.replace(order, 23, "ORDER BY m.ROWID");
  for (const auto& [name, sql] : {std::pair{"page statement, join table order", walked},
                                  std::pair{"page statement, ROWID order", sorted}}) {
    timeRuns(name, o.repeat, [&] {
      ChatStore s(path, fixedNow);
      s.db().query(sql, {int64_t{1}, s.cutoff(1), int64_t{100}}, [](const Row&) {});
    });
  }
  timeRuns("thread.read, 100 messages", o.repeat, [&] {
    ChatStore s(path, fixedNow);
    s.readThread("iMessage;-;+15550000000", std::nullopt, 100, std::nullopt, 1, Visibility::all());
  });
  timeRuns("thread.read, 100 messages before the 5000th", o.repeat, [&] {
    ChatStore s(path, fixedNow);
    s.readThread("iMessage;-;+15550000000", std::nullopt, 100, int64_t{15000}, 1, Visibility::all());
  });
}

void longText(const Options& o) {
  struct Case {
    const char* name;
    size_t bytes;
    bool inBody;
  } cases[] = {
      {"40 KiB text", 40u << 10, false},
      {"200 MiB text", 200u << 20, false},
      {"40 KiB attributed body", 40u << 10, true},
      {"200 MiB attributed body", 200u << 20, true},
  };
  std::printf("long: 100 messages, the newest one long\n");
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.file("chat.db");
    {
      FixtureDb fx(path);
      fx.exec("PRAGMA synchronous = OFF");
      int64_t chat = fx.addChat({.guid = "iMessage;-;a@x.com", .identifier = "a@x.com", .handles = {"a@x.com"}});
      fx.exec("BEGIN");
      for (int i = 0; i < 99; ++i) {
        fx.addMessage(
            {.chat = chat, .text = "short " + std::to_string(i), .date = nanosAgo(1000 - i), .sender = "a@x.com"});
      }
      std::string text(c.bytes, 'a');
      FixtureDb::Message m{.chat = chat, .date = nanosAgo(10), .sender = "a@x.com"};
      if (c.inBody) {
        m.attributedBody = typedstreamBody(text);
      } else {
        m.text = std::move(text);
      }
      fx.addMessage(m);
      fx.exec("COMMIT");
    }
    struct Op {
      const char* name;
      std::function<void()> run;
    } ops[] = {
        {"thread.read", [&] {
           ChatStore s(path, fixedNow);
           s.readThread("iMessage;-;a@x.com", std::nullopt, 100, std::nullopt, 1, Visibility::all());
         }},
        {"threads.recent", [&] {
           ChatStore s(path, fixedNow);
           s.recentThreads(20, 1, Visibility::all(), false);
         }},
        {"search", [&] {
           ChatStore s(path, fixedNow);
           s.search("short 5", 1, 20, Visibility::all());
         }},
    };
    for (const auto& op : ops) {
      std::string name = std::string(op.name) + ", " + c.name;
      int repeat = c.bytes > (1u << 20) ? std::min(o.repeat, 5) : o.repeat;
      timeRuns(name.c_str(), repeat, op.run);
      std::printf("%-44s peak resident rise %8.1f MiB\n", "", residentPeakRise(op.run) / 1048576.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else if (a == "--repeat" && i + 1 < argc) {
      o.repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: messagesd_read_bench [--only page|long] [--repeat R]\n");
      return 2;
    }
  }
  if (o.only.empty() || o.only == "page") page(o);
  if (o.only.empty() || o.only == "long") longText(o);
  return 0;
}

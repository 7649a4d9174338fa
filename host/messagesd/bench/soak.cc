// Soak run of the socket server over a fixture database: many concurrent clients, each with a
// watch stream and a long series of requests, while a writer adds received messages. Checks that
// every reply arrives, in order, with its own id, that watch events stay on their own stream,
// and that resident memory stays flat from one round to the next.
//
//   messagesd_soak [clients=50] [requests=1000] [rounds=3]

#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/name_resolver.h"
#include "service/server.h"
#include "store/apple_time.h"
#include "tests/support/fixture_db.h"
#include "tests/support/server_harness.h"
#include "tests/support/socket_client.h"

using namespace messagesd;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// Bytes the heap has handed out and not got back: the figure a leak makes grow.
long heapInUseKiB() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int n = 0;
      status >> n;
      return n;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// Names from a fixed book; unlike the test fake it keeps no record of what it was asked, so it
// holds no memory of its own that grows with the requests.
class FixedNames : public NameResolver {
 public:
  std::string access() override { return "authorized"; }
  std::map<std::string, std::string> names(const std::vector<std::string>& handles) override {
    std::map<std::string, std::string> out;
    for (const auto& h : handles)
      if (h == "+15550000") out[h] = "Ann";
    return out;
  }
};

struct ClientResult {
  long replies = 0;
  long events = 0;
  long errors = 0;  // lost, mixed up or malformed
  std::vector<double> latencyUs;
};

const char* kOps[] = {"status", "threads.recent", "thread.read", "search", "contacts.resolve", "self.handles"};

json requestArgs(const std::string& op) {
  if (op == "thread.read") return {{"chatId", "chat-0"}, {"limit", 20}};
  if (op == "search") return {{"query", "hello"}};
  if (op == "contacts.resolve") return {{"handles", {"+15550000", "+15550001", "x@y.z"}}};
  return json::object();
}

ClientResult runClient(const std::string& socketPath, int client, int requests) {
  ClientResult result;
  try {
    testing::SocketClient c(socketPath);
    std::string watchId = "w" + std::to_string(client);
    json start = c.call({{"id", watchId}, {"op", "watch"}, {"args", {{"maxAgeSec", 3600}}}});
    if (start["ok"] != true) ++result.errors;
    int64_t lastRow = start["result"].value("rowId", int64_t{0});
    for (int n = 0; n < requests; ++n) {
      json id = {{"c", client}, {"n", n}};
      std::string op = kOps[n % 6];
      auto began = Clock::now();
      c.request({{"id", id}, {"op", op}, {"args", requestArgs(op)}});
      for (;;) {
        auto line = c.readLine(std::chrono::seconds(30));
        if (!line) {
          ++result.errors;  // lost reply
          return result;
        }
        json reply = json::parse(*line, nullptr, false);
        if (reply.is_discarded()) {
          ++result.errors;
          return result;
        }
        if (reply.contains("event")) {
          ++result.events;
          if (reply["id"] != watchId) ++result.errors;  // another stream's event
          if (reply["event"] == "message") {
            int64_t row = reply.value("rowId", int64_t{0});
            if (row <= lastRow) ++result.errors;
            lastRow = row;
          }
          continue;
        }
        if (reply["id"] != id || reply["ok"] != true) ++result.errors;
        ++result.replies;
        result.latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
        break;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client %d: %s\n", client, e.what());
    ++result.errors;
  }
  return result;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 50;
  int requests = argc > 2 ? std::atoi(argv[2]) : 1000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The server turns SQLite's memory statistics off when it starts, before SQLite's first use;
  // here the fixture database is built first, so the setting is made here the same way.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

  testing::ScratchDir dir;
  std::string dbPath = dir.file("chat.db");
  // Messages keeps its database in write-ahead-log mode: readers and the writer do not block each other.
  testing::FixtureDb db(dbPath, testing::FixtureOptions{.wal = true});
  db.exec("PRAGMA synchronous = OFF");
  db.exec("PRAGMA busy_timeout = 10000");
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<int64_t> chats;
  for (int i = 0; i < 20; ++i) {
    std::string handle = "+1555000" + std::to_string(i);
    chats.push_back(db.addChat({.guid = "chat-" + std::to_string(i), .identifier = handle, .handles = {handle}}));
    for (int m = 0; m < 20; ++m)
      db.addMessage({.chat = chats.back(), .text = "hello " + std::to_string(m),
                     .date = AppleTime::appleNanos(now - 3600 + m), .sender = handle});
  }

  auto names = std::make_shared<FixedNames>();
  Server::Config config(dir.file("s"), dbPath, 30, 0.25, 6, std::vector<std::string>{dir.path()}, dir.file("calls"));
  auto server = Server::make(config, names, nullptr, nullptr);
  server->setLog([](const std::string&) {});
  server->start();

  std::printf("clients %d, requests per client %d, watch poll 0.25 s\n", clients, requests);
  long firstRss = 0, firstHeap = 0;
  int failures = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::atomic<bool> writing{true};
    std::atomic<long> written{0};
    std::thread writer([&] {
      int i = 0;
      while (writing) {
        double t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        db.exec("BEGIN");  // as Messages writes: the row and its chat link together
        db.addMessage({.chat = chats[i % chats.size()], .text = "live " + std::to_string(i),
                       .date = AppleTime::appleNanos(t), .sender = "+1555000" + std::to_string(i % 20)});
        db.exec("COMMIT");
        ++i;
        ++written;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });

    std::vector<ClientResult> results(static_cast<size_t>(clients));
    auto began = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] { results[static_cast<size_t>(c)] = runClient(config.socketPath, c, requests); });
    int peakThreads = 0;
    for (int k = 0; k < 3; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peakThreads = std::max(peakThreads, threadCount());
    }
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    writing = false;
    writer.join();

    long replies = 0, events = 0, errors = 0;
    std::vector<double> latency;
    for (auto& r : results) {
      replies += r.replies;
      events += r.events;
      errors += r.errors;
      latency.insert(latency.end(), r.latencyUs.begin(), r.latencyUs.end());
    }
    // Let the watch threads notice their closed connections.
    for (int k = 0; k < 100 && server->runningWatches() > 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Fold the write-ahead log back into the database, so every round starts from the same
    // kind of file, and hand freed heap back before measuring.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    malloc_trim(0);
    long rss = residentKiB();
    long heap = heapInUseKiB();
    if (round == 1) {
      firstRss = rss;
      firstHeap = heap;
    }
    std::printf(
        "round %d: %ld/%ld replies, %ld watch events (%ld rows written), %ld errors, %.2f s, %.0f requests/s, "
        "latency p50 %.0f us p99 %.0f us, peak threads %d, watches left %d, RSS %ld KiB, heap in use %ld KiB\n",
        round, replies, static_cast<long>(clients) * requests, events, written.load(), errors, seconds,
        static_cast<double>(replies) / seconds, percentile(latency, 0.5), percentile(latency, 0.99), peakThreads,
        server->runningWatches(), rss, heap);
    if (errors > 0 || replies != static_cast<long>(clients) * requests) ++failures;
  }
  long lastRss = residentKiB(), lastHeap = heapInUseKiB();
  std::printf("after round 1: RSS %ld KiB, heap %ld KiB; after round %d: RSS %ld KiB (%+ld), heap %ld KiB (%+ld)\n",
              firstRss, firstHeap, rounds, lastRss, lastRss - firstRss, lastHeap, lastHeap - firstHeap);
  server->stop();
  return failures == 0 ? 0 : 1;
}

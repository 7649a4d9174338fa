// The decoder processes seen from the server: the wire, the pool, the checked answers, and reads
// whose decoder hangs, crashes or is killed. A fake decoder plays the decoder where the test must
// choose what it does; the real one where real content is read.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attachments/attachment_reader.h"
#include "base/child_process.h"
#include "decoder/answers.h"
#include "decoder/decode_service.h"
#include "decoder/decoders.h"
#include "decoder/failed_files.h"
#include "decoder/sandbox.h"
#include "decoder/wire.h"
#include "decoder/zygote_process.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/fake_program.h"
#include "tests/support/patience.h"
#include "tests/support/processes.h"
#include "tests/support/resident_peak.h"

namespace messagesd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::attachmentRef;
using testing_support::TempDir;

wire::Deadline in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }
wire::Deadline patient() { return in(testing::kPatience); }

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The fake lives under no limits and in the test's own file system (it marks the files it holds).
DecoderPool::Options fakeOptions(int size = 2) {
  return {.program = ZELK_FAKE_DECODER, .size = size, .confinement = Confinement::filterOnly("a fake decoder")};
}

std::shared_ptr<DecoderPool> fakePool(int size = 2) { return std::make_shared<DecoderPool>(fakeOptions(size)); }

// The pid of a decoder of `pool`, as it says itself.
pid_t askPid(DecoderPool& pool) {
  std::optional<DecoderPool::Lease> lease = pool.acquire(patient());
  if (!lease) return -1;
  std::optional<wire::Frame> answer = (*lease)->exchange(R"({"op":"pid"})", {}, -1, patient());
  return answer ? json::parse(answer->json).value("pid", -1) : -1;
}

struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = UniqueFd(fds[0]);
    b = UniqueFd(fds[1]);
  }
};

TEST(WireTest, AFrameCarriesItsTextItsBlobAndOneDescriptor) {
  TempDir dir;
  const std::string path = dir.write("f", "content");
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  SocketPair s;
  const std::string blob(300'000, '\x01');  // more than a socket buffer holds at once
  std::thread sender([&] { EXPECT_TRUE(wire::send(s.a.get(), R"({"op":"x"})", blob, file.get(), patient())); });
  std::optional<wire::Frame> got = wire::receive(s.b.get(), 1 << 20, patient());
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->json, R"({"op":"x"})");
  EXPECT_EQ(got->blob, blob);
  ASSERT_TRUE(got->fd);
  struct stat sent {}, received {};
  ASSERT_EQ(::fstat(file.get(), &sent), 0);
  ASSERT_EQ(::fstat(got->fd.get(), &received), 0);
  EXPECT_EQ(sent.st_ino, received.st_ino);
  EXPECT_TRUE(::fcntl(got->fd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(WireTest, AFrameOverItsBoundOrPeerThatLeftIsRefused) {
  {
    SocketPair s;
    ASSERT_TRUE(wire::send(s.a.get(), std::string(2000, ' '), "x", -1, patient()));
    EXPECT_FALSE(wire::receive(s.b.get(), 2000, patient()));
  }
  {
    SocketPair s;
    ASSERT_TRUE(wire::send(s.a.get(), "{}", {}, -1, patient()));
    s.a = UniqueFd();
    EXPECT_TRUE(wire::receive(s.b.get(), 100, patient()));
    EXPECT_FALSE(wire::receive(s.b.get(), 100, patient()));
    EXPECT_FALSE(wire::send(s.b.get(), "{}", {}, -1, patient()));
  }
  {
    SocketPair s;  // a frame cut short by the peer's end
    const char head[8] = {0, 0, 0, 10, 0, 0, 0, 0};
    ASSERT_EQ(::write(s.a.get(), head, sizeof head), 8);
    ASSERT_EQ(::write(s.a.get(), "{}", 2), 2);
    s.a = UniqueFd();
    EXPECT_FALSE(wire::receive(s.b.get(), 100, patient()));
  }
}

TEST(WireTest, AFrameWithTwoDescriptorsIsRefusedAndBothAreClosed) {
  SocketPair s;
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC), second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int fds[2] = {first, second};
  const char head[8] = {0, 0, 0, 2, 0, 0, 0, 0};
  std::string bytes(head, sizeof head);
  bytes += "{}";
  iovec io{bytes.data(), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  ASSERT_EQ(::sendmsg(s.a.get(), &msg, 0), static_cast<ssize_t>(bytes.size()));
  ::close(first);
  ::close(second);
  const int lowestBefore = ::dup(0);
  ::close(lowestBefore);
  EXPECT_FALSE(wire::receive(s.b.get(), 100, patient()));
  const int lowestAfter = ::dup(0);
  ::close(lowestAfter);
  EXPECT_EQ(lowestAfter, lowestBefore);  // neither received descriptor stayed open
}

TEST(RequestPartsTest, APageOfPreviewsIsAnsweredPreviewByPreview) {
  auto page = [](json sizes, std::string blob) {
    wire::Frame f;
    f.json = json{{"op", "links"}, {"sizes", sizes}, {"cpu", 3}}.dump();
    f.blob = std::move(blob);
    return requestParts(std::move(f));
  };
  const std::vector<wire::Frame> parts = page({1, 0, 3}, "abcd");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].blob, "a");
  EXPECT_EQ(parts[1].blob, "");
  EXPECT_EQ(parts[2].blob, "bcd");
  for (const auto& p : parts) EXPECT_EQ(json::parse(p.json), (json{{"op", "link"}, {"cpu", 3}}));
  // Sizes that do not add up to the blob, or are not sizes, give nothing to answer.
  EXPECT_TRUE(page({1, 2}, "abcd").empty());
  EXPECT_TRUE(page({5}, "abcd").empty());
  EXPECT_TRUE(page({-1, 5}, "abcd").empty());
  EXPECT_TRUE(page("4", "abcd").empty());
  wire::Frame single;
  single.json = R"({"op":"pdf"})";
  EXPECT_EQ(requestParts(std::move(single)).size(), 1u);
}

TEST(DecoderPoolTest, ADecoderServesManyRequestsAndIsReused) {
  auto pool = fakePool();
  const pid_t first = askPid(*pool);
  ASSERT_GT(first, 0);
  EXPECT_EQ(askPid(*pool), first);
  EXPECT_EQ(pool->running(), std::vector<pid_t>{first});
}

TEST(DecoderPoolTest, ADecoderIsReplacedAfterItsShareOfRequests) {
  DecoderPool::Options options = fakeOptions(1);
  options.requestsPerDecoder = 2;
  auto pool = std::make_shared<DecoderPool>(options);
  const pid_t first = askPid(*pool);
  EXPECT_EQ(askPid(*pool), first);
  EXPECT_TRUE(gone(first));
  const pid_t next = askPid(*pool);
  EXPECT_GT(next, 0);
  EXPECT_NE(next, first);
}

// Whatever way a decoder fails, the exchange answers none, the decoder is killed and reaped,
// and the next request is served by another.
TEST(DecoderPoolTest, ADecoderThatHangsCrashesOrSpeaksOutOfFormIsEndedAndReplaced) {
  auto pool = fakePool(1);
  for (const char* op : {"hang", "crash", "garbage"}) {
    const pid_t before = askPid(*pool);
    {
      std::optional<DecoderPool::Lease> lease = pool->acquire(patient());
      ASSERT_TRUE(lease) << op;
      const auto deadline = std::string(op) == "hang" ? in(200ms) : patient();
      std::optional<wire::Frame> answer = (*lease)->exchange(json{{"op", op}}.dump(), {}, -1, deadline);
      if (std::string(op) == "garbage") {
        ASSERT_TRUE(answer) << op;
        EXPECT_TRUE(json::parse(answer->json, nullptr, false).is_discarded());
        (*lease)->end();  // what Decoders does with an answer out of form
      } else {
        EXPECT_FALSE(answer) << op;
      }
      EXPECT_FALSE((*lease)->alive()) << op;
    }
    // One past its time is left to its zygote to reap: on a busy machine it may wait for the CPU
    // it dies on.
    EXPECT_TRUE(testing::waitUntil([&] { return gone(before); })) << op;
    EXPECT_TRUE(pool->running().empty()) << op;
    const pid_t after = askPid(*pool);
    EXPECT_GT(after, 0) << op;
    EXPECT_NE(after, before) << op;
  }
}

// A decoder that ends while idle, or speaks while nobody asked it anything, is reaped at once:
// it never counts against the pool, and the next request gets another.
TEST(DecoderPoolTest, ADecoderThatEndsOrSpeaksWhileIdleIsReapedAtOnce) {
  TempDir dir;
  for (const char* how : {"killed", "chatty"}) {
    auto pool = fakePool(1);
    Decoders decoders(pool);
    // The pid is taken before: a chatty decoder may already be reaped when its read returns.
    const pid_t first = askPid(*pool);
    ASSERT_GT(first, 0) << how;
    if (std::string(how) == "killed") {
      ASSERT_EQ(::kill(first, SIGKILL), 0);
    } else {
      UniqueFd file(::open(dir.write("chatty", "chatty").c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_TRUE(decoders.image(file.get(), AttachmentCaps::totalImageBytes, ImageFormats::all(), testing::kPatience));
      EXPECT_EQ(pool->started(), 1u) << "the idle decoder read the picture";
    }
    // Nobody asks the pool for anything meanwhile.
    EXPECT_TRUE(testing::waitUntil([&] { return pool->running().empty() && gone(first); })) << how;
    const pid_t next = askPid(*pool);
    EXPECT_GT(next, 0) << how;
    EXPECT_NE(next, first) << how;
  }
}

// A decoder that says its answer is its last is ended on that answer, however long it takes to
// go: the answer counts, and the next request goes to another decoder at once.
TEST(DecodersTest, ADecoderThatSaysItEndsIsAskedNothingMore) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<bool(Decoders&)> read;
  };
  const std::string ending = dir.write("ending", "ending");
  const Case cases[] = {
      {"image",
       [&](Decoders& d) {
         UniqueFd file(::open(ending.c_str(), O_RDONLY | O_CLOEXEC));
         return d.image(file.get(), AttachmentCaps::totalImageBytes, ImageFormats::all(), testing::kPatience)
             .has_value();
       }},
      {"page of previews",
       [](Decoders& d) {
         const std::vector<std::string_view> page = {"https://a.example/", "https://b.example/ending"};
         return d.linkUrls(page, testing::kPatience, testing::kPatience) ==
                std::vector<std::optional<std::string>>{"https://a.example/", "https://b.example/ending"};
       }},
  };
  for (const Case& c : cases) {
    auto pool = fakePool(1);
    Decoders decoders(pool);
    EXPECT_TRUE(c.read(decoders)) << c.name;
    EXPECT_TRUE(pool->running().empty()) << c.name;
    // Read again: the first decoder is not asked (it would never answer).
    EXPECT_TRUE(c.read(decoders)) << c.name;
    EXPECT_EQ(pool->started(), 2u) << c.name;
  }
}

// A file whose decode failed is remembered: a later read of it starts no decoder work, until the
// file changes.
TEST(DecodersTest, AFileThatFailedIsNotDecodedAgainUntilItChanges) {
  TempDir dir;
  auto pool = fakePool(1);
  Decoders decoders(pool);
  const std::string path = dir.write("f", "crash");
  const auto read = [&] {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return decoders.image(file.get(), AttachmentCaps::totalImageBytes, ImageFormats::all(), testing::kPatience);
  };
  EXPECT_FALSE(read());
  const uint64_t started = pool->started();
  EXPECT_FALSE(read());
  EXPECT_FALSE(read());
  EXPECT_EQ(pool->started(), started);
  EXPECT_TRUE(pool->running().empty());
  dir.write("f", "a well-made picture");
  EXPECT_TRUE(read());
}

// The table of failures keeps the newest ones, and no more of them than its bound; a failure is
// what was asked of the file, not the file whatever is asked.
TEST(FailedFilesTest, TheOldestFailureIsForgottenFirst) {
  FailedFiles failed;
  const auto file = [](int n) { return FailedFiles::Identity{1, static_cast<ino_t>(n), 10, 5}; };
  const std::string pages = R"({"op":"pdf","pages":1})", text = R"({"op":"pdf","pages":0})";
  for (int n = 0; n < static_cast<int>(FailedFiles::kMaxFiles) + 2; ++n) failed.remember(file(n), pages);
  EXPECT_FALSE(failed.failed(file(0), pages));
  EXPECT_FALSE(failed.failed(file(1), pages));
  EXPECT_TRUE(failed.failed(file(2), pages));
  EXPECT_TRUE(failed.failed(file(static_cast<int>(FailedFiles::kMaxFiles) + 1), pages));
  EXPECT_FALSE(failed.failed(file(2), text));
  // The same inode, changed: another file.
  EXPECT_FALSE(failed.failed({1, 2, 11, 5}, pages));
  EXPECT_FALSE(failed.failed({1, 2, 10, 6}, pages));
}

// A decoder is replaced before a request whose CPU share it could not give in full.
TEST(DecoderPoolTest, ADecoderWithTooLittleCpuLeftIsReplacedFirst) {
  TempDir dir;
  DecoderPool::Options options = fakeOptions(1);
  options.lifetimeCpuSeconds = 7;
  auto pool = std::make_shared<DecoderPool>(options);
  Decoders decoders(pool);
  const auto read = [&](const char* content) {
    UniqueFd file(::open(dir.write(content, content).c_str(), O_RDONLY | O_CLOEXEC));
    // Five seconds to decode: a share of five CPU seconds (and one to spare).
    EXPECT_TRUE(decoders.image(file.get(), AttachmentCaps::totalImageBytes, ImageFormats::all(), 5s)) << content;
    return pool->running();
  };
  const std::vector<pid_t> first = read("well");
  EXPECT_EQ(read("also well"), first);  // a share of five and one fit in the seven it has left
  EXPECT_EQ(read("burn"), first);       // spends a second and a half of them
  const std::vector<pid_t> after = read("well again");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, first);
}

// A decoder's environment holds only what decoding needs, and in either confinement it leads a
// process group of its own in its zygote's session, which has no terminal: a zygote's decoders
// share one session, and where the kernel groups sessions for the CPU, one group.
TEST(DecoderPoolTest, ADecoderSeesOnlyItsOwnEnvironmentInItsZygotesSession) {
  ::setenv("ZELK_SERVER_SECRET", "not for decoders", 1);
  for (const Confinement& confinement : {Confinement::filterOnly("the filter alone"), Confinement::detect(Decoders::defaultLinkProgram())}) {
    DecoderPool pool({.program = ZELK_FAKE_DECODER, .size = 2, .confinement = confinement});
    std::optional<DecoderPool::Lease> lease = pool.acquire({.sender = "handle:a"}, patient());
    std::optional<DecoderPool::Lease> other = pool.acquire({.sender = "handle:b"}, patient());
    ASSERT_TRUE(lease && other) << confinement.name();
    const std::optional<wire::Frame> answer = (*lease)->exchange(R"({"op":"world"})", {}, -1, patient());
    ASSERT_TRUE(answer) << confinement.name();
    const json world = json::parse(answer->json);
    std::vector<std::string> env = world["env"], want = Confinement::environment();
    std::erase(env, "PWD=/");  // where the sandbox put it: nothing of the server's
    std::sort(env.begin(), env.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(env, want) << confinement.name();
    EXPECT_EQ(world["group"], world["pid"]) << confinement.name();
    EXPECT_NE(world["session"], world["pid"]) << confinement.name();
    EXPECT_EQ(world["terminal"], false) << confinement.name();
    // Seen from here: its zygote (its parent) leads the session both decoders are in.
    const std::optional<testing::Lineage> a = testing::lineageOf((*lease)->pid());
    const std::optional<testing::Lineage> b = testing::lineageOf((*other)->pid());
    ASSERT_TRUE(a && b) << confinement.name();
    EXPECT_EQ(a->group, (*lease)->pid()) << confinement.name();
    EXPECT_EQ(a->session, a->parent) << confinement.name();
    EXPECT_EQ(b->session, a->session) << confinement.name();
    EXPECT_EQ(testing::autogroupOf((*other)->pid()), testing::autogroupOf((*lease)->pid())) << confinement.name();
  }
  ::unsetenv("ZELK_SERVER_SECRET");
}

// A decoder program that is not there or cannot start is said once in the log, with its path and
// why, and shown in the pool's state; reads are answered without waiting for it.
TEST(DecoderPoolTest, AMissingOrUnstartableProgramIsLoggedOnceAndShown) {
  TempDir dir;
  const struct {
    std::string program;
    std::string state;
  } cases[] = {{"/nonexistent/decoder", "missing: No such file or directory"},
               {dir.path().string(), "missing: not a regular file"},
               {"/bin/false", "unstartable: exited with status 1"}};
  for (const auto& c : cases) {
    DecoderPool pool({.program = c.program, .size = 1, .confinement = Confinement::filterOnly("test")});
    std::vector<std::string> lines;
    std::mutex lock;
    pool.setLog([&](const std::string& line) {
      std::lock_guard<std::mutex> hold(lock);
      lines.push_back(line);
    });
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(pool.acquire(patient())) << c.program;
    EXPECT_EQ(pool.state().program, c.state) << c.program;
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l == "decoder program " + c.program + " " + c.state; }),
              1)
        << c.program << ": " << ::testing::PrintToString(lines);
  }
}

TEST(DecoderPoolTest, AtMostSizeDecodersRunAndARequestWaitsForAFreeOneWithinItsDeadline) {
  auto pool = fakePool(1);
  std::optional<DecoderPool::Lease> held = pool->acquire(patient());
  ASSERT_TRUE(held);
  EXPECT_FALSE(pool->acquire(in(100ms)));  // none free, and no room for another
  std::promise<pid_t> served;
  std::thread waiter([&] { served.set_value(askPid(*pool)); });
  const pid_t heldPid = (*held)->pid();
  held.reset();  // the waiter gets the decoder given back
  const pid_t pid = served.get_future().get();
  waiter.join();
  EXPECT_EQ(pid, heldPid);
  EXPECT_EQ(pool->running().size(), 1u);
}

TEST(DecoderPoolTest, DecodersEndWithThePool) {
  auto pool = fakePool(2);
  std::optional<DecoderPool::Lease> a = pool->acquire({.sender = "a"}, patient()),
                                    b = pool->acquire({.sender = "b"}, patient());
  ASSERT_TRUE(a && b);
  const std::vector<pid_t> pids = {(*a)->pid(), (*b)->pid()};
  a.reset();
  b.reset();
  pool.reset();
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
}

// The voluntary context switches of this process's thread `tid`, or -1 when it is gone.
int64_t switchesOfThread(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
  }
  return -1;
}

// A decoder kept for its sender ends once it has been idle for its time; then only the spare and
// the zygote are left, which have been handed nothing, and the watch sleeps until something
// happens: it does not wake while the pool is idle.
TEST(DecoderPoolTest, AnIdlePoolEndsWhatItKeptAndTheWatchSleeps) {
  DecoderPool::Options options = fakeOptions(1);
  options.keptFor = 300ms;
  // The watches of other pools of this process (the shared one, which earlier tests may have left
  // watching a decoder) are not this one's.
  const std::vector<pid_t> otherWatches = testing::threadsNamed("decoder-watch");
  auto pool = std::make_shared<DecoderPool>(options);
  pid_t kept = 0;
  {
    std::optional<DecoderPool::Lease> lease = pool->acquire({.sender = "handle:a"}, patient());
    ASSERT_TRUE(lease);
    kept = (*lease)->pid();
  }
  std::vector<pid_t> watches = testing::threadsNamed("decoder-watch");
  std::erase_if(watches, [&](pid_t t) { return std::find(otherWatches.begin(), otherWatches.end(), t) != otherWatches.end(); });
  ASSERT_EQ(watches.size(), 1u);
  const pid_t watch = watches.front();
  EXPECT_EQ(pool->running(), std::vector<pid_t>{kept});
  ASSERT_TRUE(testing::waitUntil([&] { return pool->running().empty() && gone(kept); }));
  ASSERT_TRUE(testing::waitUntil([&] { return pool->spares() == 1; }));
  // The zygote's word of the decoder's end, read by the watch, is the last thing that happens;
  // the watch may still be on its way back to sleep, its one switch more.
  ASSERT_TRUE(testing::waitUntil([&] { return pool->spent().peakBytes > 0; }));
  const int64_t before = switchesOfThread(watch);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(2s);
  EXPECT_LE(switchesOfThread(watch), before + 1);
  // The next read of the sender is served as ever, by a new decoder.
  EXPECT_GT(askPid(*pool), 0);
}

// A pool may end just as a lease has asked for a spare, the start still queued on the pool's
// thread: the pool ends all the same (a hang here is what this test would show).
TEST(DecoderPoolTest, APoolEndsWhileASpareIsStillToStart) {
  for (int i = 0; i < 50; ++i) {
    auto pool = fakePool(1);
    ASSERT_TRUE(pool->acquire({.sender = "a"}, patient()));
    pool.reset();
  }
}

TEST(DecoderPoolTest, AProgramThatNeverSaysReadyIsEndedAtTheDeadline) {
  // sleep takes the server's pid as its seconds; false ends at once.
  for (const char* program : {"/bin/sleep", "/bin/false", "/nonexistent/decoder"}) {
    DecoderPool pool(DecoderPool::Options{.program = program, .size = 1});
    EXPECT_FALSE(pool.acquire(in(300ms))) << program;
    EXPECT_TRUE(pool.running().empty()) << program;
  }
}

// A decoder forked from its zygote may be ready before the server looks for its ready frame (the
// server's thread preempted): the kernel still says who sent the frame, and the decoder is known.
TEST(ZygoteTest, ADecoderReadyBeforeItIsAwaitedIsStillKnownByItsPid) {
  const std::unique_ptr<ZygoteProcess> zygote =
      ZygoteProcess::spawn(ZELK_FAKE_DECODER, Confinement::filterOnly("a fake decoder"));
  ASSERT_TRUE(zygote);
  ASSERT_TRUE(zygote->awaitReady(patient()));
  for (int i = 0; i < 3; ++i) {
    const std::unique_ptr<DecoderProcess> decoder = zygote->fork();
    ASSERT_TRUE(decoder);
    pollfd ready{decoder->socket(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, static_cast<int>(testing::kPatience.count())), 1) << "no ready frame";
    ASSERT_TRUE(decoder->awaitReady(patient()));
    EXPECT_GT(decoder->pid(), 0);
    EXPECT_FALSE(gone(decoder->pid()));
  }
}

// Each decoder's end is reported by its zygote once reaped, under the number it was forked with:
// its CPU and peak memory, and whether a signal or its own exit ended it. In either confinement
// (in namespaces the zygote sees its decoder by another pid than the server does).
TEST(ZygoteTest, ADecoderEndIsReportedWithItsCpuItsPeakAndHowItEnded) {
  constexpr uint64_t kMiB = 1u << 20;
  const struct {
    const char* name;
    bool spends;       // uses a second of CPU and touches 192 MiB first
    json last;         // what it is asked last; none: the server ends it
    int signal, status;
  } cases[] = {
      {"exits", true, {{"op", "exit"}, {"status", 0}}, 0, 0},
      {"killed by the server", true, nullptr, SIGKILL, 0},
      {"exits with a status", false, {{"op", "exit"}, {"status", 7}}, 0, 7},
      {"crashes", false, {{"op", "crash"}}, SIGABRT, 0},
      {"spends past its CPU limit", false, {{"op", "overrun"}}, SIGXCPU, 0},
  };
  for (const Confinement& confinement : {Confinement::filterOnly("the filter alone"), Confinement::detect(Decoders::defaultLinkProgram())}) {
    const std::unique_ptr<ZygoteProcess> zygote = ZygoteProcess::spawn(ZELK_FAKE_DECODER, confinement);
    ASSERT_TRUE(zygote && zygote->awaitReady(patient())) << confinement.name();
    uint64_t last = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(confinement.name()) + ": " + c.name);
      const std::unique_ptr<DecoderProcess> decoder = zygote->fork();
      ASSERT_TRUE(decoder && decoder->awaitReady(patient()));
      EXPECT_GT(decoder->serial(), last);
      last = decoder->serial();
      if (c.spends) {
        ASSERT_TRUE(decoder->exchange(R"({"op":"spend","cpu":1000,"mib":192})", {}, -1, patient()));
      }
      if (c.last.is_null()) {
        decoder->end();
      } else {
        EXPECT_FALSE(decoder->exchange(c.last.dump(), {}, -1, patient()));
      }
      std::vector<ZygoteProcess::DecoderEnd> ends;
      ASSERT_TRUE(testing::waitUntil([&] {
        pollfd report{zygote->socket(), POLLIN, 0};
        if (::poll(&report, 1, 10) == 1) ends = zygote->takeEnds();
        return !ends.empty();
      }));
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0].serial, decoder->serial());
      EXPECT_EQ(ends[0].signal, c.signal);
      EXPECT_EQ(ends[0].status, c.status);
      if (c.spends) {
        EXPECT_GE(ends[0].cpuSeconds, 0.99);
        EXPECT_LT(ends[0].cpuSeconds, 3.0);
        EXPECT_GE(ends[0].peakBytes, 192 * kMiB);
        EXPECT_LT(ends[0].peakBytes, 320 * kMiB);
      } else {
        EXPECT_LT(ends[0].peakBytes, 128 * kMiB);
      }
      if (c.signal == SIGXCPU) {
        EXPECT_GE(ends[0].cpuSeconds, 0.99);
      }
      EXPECT_TRUE(zygote->takeEnds().empty());  // told once
    }
  }
}

// The zygote has loaded libraries: its reports are believed only in their exact form, for a
// decoder it was asked to fork, and a report out of form costs nothing but itself. A zygote that
// breaks the wire itself is ended.
TEST(ZygoteTest, OnlyAReportInItsExactFormForADecoderOfTheZygoteIsBelieved) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  SocketPair pair;
  ZygoteProcess zygote(child, std::move(pair.a));
  const std::unique_ptr<DecoderProcess> first = zygote.fork(), second = zygote.fork(true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->serial(), first->serial() + 1);
  const std::string well = R"({"ended":2,"cpu":1.25,"peak":1048576,"signal":0,"status":3})";
  const std::string outOfForm[] = {
      R"({"ended":2,"cpu":1.25,"peak":1048576,"status":3,"signal":0})",             // keys out of order
      R"({"ended":2, "cpu":1.25,"peak":1048576,"signal":0,"status":3})",            // not as written
      R"({"ended":2,"cpu":1.25,"peak":1048576,"signal":0,"status":3,"more":1})",    // a key more
      R"({"ended":2,"cpu":1.25,"peak":1048576,"signal":0})",                        // a key less
      R"({"ended":"2","cpu":1.25,"peak":1048576,"signal":0,"status":3})",           // a number as text
      R"({"ended":3,"cpu":1.25,"peak":1048576,"signal":0,"status":3})",             // never forked
      R"({"ended":0,"cpu":1.25,"peak":1048576,"signal":0,"status":3})",
      R"({"ended":2,"cpu":-1.0,"peak":1048576,"signal":0,"status":3})",
      R"({"ended":2,"cpu":1.25,"peak":-1,"signal":0,"status":3})",
      R"({"ended":2,"cpu":1.25,"peak":1048576,"signal":9,"status":3})",             // both
      R"({"ended":2,"cpu":1.25,"peak":1048576,"signal":65,"status":0})",
      R"({"ended":2,"cpu":1.25,"peak":1048576,"signal":0,"status":256})",
      R"([2,1.25,1048576,0,3])",
      "not json",
  };
  for (const std::string& report : outOfForm) ASSERT_TRUE(wire::send(pair.b.get(), report, {}, -1, patient()));
  ASSERT_TRUE(wire::send(pair.b.get(), well, "a blob", -1, patient()));
  ASSERT_TRUE(wire::send(pair.b.get(), well, {}, -1, patient()));
  ASSERT_TRUE(testing::waitUntil([&] { return wire::peek(zygote.socket()).has_value(); }));
  const std::vector<ZygoteProcess::DecoderEnd> ends = zygote.takeEnds();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].serial, 2u);
  EXPECT_EQ(ends[0].cpuSeconds, 1.25);
  EXPECT_EQ(ends[0].peakBytes, 1048576u);
  EXPECT_EQ(ends[0].signal, 0);
  EXPECT_EQ(ends[0].status, 3);
  // Half a report waits for the rest.
  ASSERT_EQ(::write(pair.b.get(), "\x7f\0\0", 3), 3);
  EXPECT_TRUE(zygote.takeEnds().empty());
  EXPECT_TRUE(zygote.alive());
  // Once its head is whole, a frame larger than any report: nothing after it can be told apart.
  ASSERT_EQ(::write(pair.b.get(), "\0\0\0\0\0", 5), 5);
  EXPECT_TRUE(zygote.takeEnds().empty());
  EXPECT_FALSE(zygote.alive());
}

// An answer is believed only when it has the shape, the bounds, the depth and the number of the
// request it answers; a decoder that answers otherwise is not asked again.
TEST(DecodersTest, AnAnswerOutOfBoundsOutOfFormOrOutOfStepIsNotBelieved) {
  TempDir dir;
  Decoders decoders(fakePool(1));
  for (const char* content : {"forged", "garbage", "nested", "misnumbered", "well"}) {
    UniqueFd file(::open(dir.write(content, content).c_str(), O_RDONLY | O_CLOEXEC));
    const auto image =
        decoders.image(file.get(), AttachmentCaps::totalImageBytes, ImageFormats::all(), testing::kPatience);
    const bool well = std::string(content) == "well";
    EXPECT_EQ(image.has_value(), well) << content;
    EXPECT_EQ(decoders.pool().running().size(), well ? 1u : 0u) << content;
  }
}

TEST(AnswersTest, AnAnswerIsParsedOnlyWithinItsDepth) {
  // `inner` at depth `levels`, inside objects of one key each.
  const auto nestedIn = [](int levels, const std::string& inner) {
    std::string s;
    for (int i = 1; i < levels; ++i) s += "{\"k\":";
    s += inner;
    s.append(static_cast<size_t>(levels - 1), '}');
    return s;
  };
  EXPECT_TRUE(answers::parse(nestedIn(answers::kMaxDepth, "{}")));
  EXPECT_FALSE(answers::parse(nestedIn(answers::kMaxDepth + 1, "{}")));
  // Far past any stack, in arrays, objects and both: refused without being built.
  for (const std::string& deep : {std::string(1'000'000, '[') + std::string(1'000'000, ']'),
                                  "{\"a\":" + std::string(500'000, '[') + std::string(500'000, ']') + "}",
                                  nestedIn(200'000, "1")})
    EXPECT_FALSE(answers::parse(deep));
  // Brackets inside texts are text.
  EXPECT_TRUE(answers::parse(R"({"text":"[[[[[[[[[[[[[[[[[[[["})"));
  for (const char* notAnObject : {"[]", "1", "\"x\"", "null", "{", ""}) EXPECT_FALSE(answers::parse(notAnObject)) << notAnObject;
}

// An answer holds at most kMaxValues values, however they are spread: wide answers are refused
// as deep ones are, before more is built; a real answer of the largest kind is well within.
TEST(AnswersTest, AnAnswerIsParsedOnlyWithinItsValues) {
  const auto withValues = [](int n) {  // an object holding `n` values in all, itself included
    std::string s = R"({"x":[)";
    for (int i = 0; i < n - 2; ++i) s += i ? ",{}" : "{}";
    return s + "]}";
  };
  EXPECT_TRUE(answers::parse(withValues(answers::kMaxValues)));
  EXPECT_FALSE(answers::parse(withValues(answers::kMaxValues + 1)));
  std::string wide = R"({"n":1,"x":[)";
  while (wide.size() < (12u << 20)) wide += "{},";
  wide.back() = ']';
  EXPECT_FALSE(answers::parse(wide + "}"));
  // A PDF's read with three page pictures and a note, as the decoder answers it.
  json pdf = {{"fields", {{"pages", 20}, {"text", "[page 1]\nwords"}, {"truncated", true},
                          {"note", "The PDF has no text layer."}, {"images", json::array()}}},
              {"n", 7}, {"end", true}};
  for (int page = 1; page <= 3; ++page) {
    pdf["fields"]["images"].push_back(
        {{"mediaType", "image/jpeg"}, {"data", "/9j/4AAQ"}, {"width", 1568}, {"height", 1210}, {"page", page}});
  }
  EXPECT_TRUE(answers::parse(pdf.dump()));
  // Only the keys of its kind, and the number and end every answer may carry.
  EXPECT_TRUE(answers::onlyKeys(pdf, {"fields"}));
  EXPECT_FALSE(answers::onlyKeys(pdf, {"image"}));
  pdf["pad"] = "x";
  EXPECT_FALSE(answers::onlyKeys(pdf, {"fields"}));
}

// A picture is believed only when its bytes begin as the media type it names says, and its sizes
// are within what was asked.
TEST(AnswersTest, APictureIsBelievedOnlyWhenItsBytesAreOfItsTypeAndItsSizesWithinBounds) {
  const json jpeg = {{"mediaType", "image/jpeg"}, {"data", "/9j/4AAQ"}, {"width", 100}, {"height", 80}};
  const json png = {{"mediaType", "image/png"}, {"data", "iVBORw0KGgo="}, {"width", 100}, {"height", 80}};
  struct Case {
    const char* name;
    json image;
    bool believed;
  };
  const auto with = [](json image, const char* key, json value) {
    image[key] = std::move(value);
    return image;
  };
  const Case cases[] = {
      {"a JPEG", jpeg, true},
      {"a PNG", png, true},
      {"JPEG bytes called a PNG", with(jpeg, "mediaType", "image/png"), false},
      {"PNG bytes called a JPEG", with(png, "mediaType", "image/jpeg"), false},
      {"a web page called a PNG", with(png, "data", "PGh0bWw+PHNjcmlwdD4="), false},
      {"a JPEG's first two bytes only", with(jpeg, "data", "/9g="), false},
      {"wider than a thumbnail", with(jpeg, "width", 1569), false},
      {"an original size", with(with(jpeg, "originalWidth", 4000), "originalHeight", 3000), true},
      {"an original past what is opened", with(with(jpeg, "originalWidth", 2147483647), "originalHeight", 1), false},
      {"an original of more pixels than are opened", with(with(jpeg, "originalWidth", 20000), "originalHeight", 20000),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answers::imageObject(c.image, AttachmentCaps::totalImageBytes, answers::Origin::attachment), c.believed)
        << c.name;
  }
}

// The one place that hands descriptors to decoders hands nothing but a regular file opened for
// reading only: anything else is refused, the request does not go, and the decoder stays.
TEST(DecoderPoolTest, OnlyARegularFileOpenForReadingIsHandedToADecoder) {
  TempDir dir;
  const std::string path = dir.write("f", "content");
  SocketPair socket;
  struct Case {
    const char* name;
    UniqueFd fd;
    bool handed;
  };
  Case cases[] = {
      {"a regular file, read only", UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), true},
      {"a folder", UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), false},
      {"a file open for writing", UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC)), false},
      {"a file open for reading and writing", UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC)), false},
      {"a path only", UniqueFd(::open(path.c_str(), O_PATH | O_CLOEXEC)), false},
      {"a socket", std::move(socket.a), false},
      {"a device", UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), false},
  };
  auto pool = fakePool(1);
  std::optional<DecoderPool::Lease> lease = pool->acquire(patient());
  ASSERT_TRUE(lease);
  for (Case& c : cases) {
    ASSERT_TRUE(c.fd) << c.name;
    const std::optional<wire::Frame> answer = (*lease)->exchange(R"({"op":"echo"})", {}, c.fd.get(), patient());
    EXPECT_EQ(answer.has_value(), c.handed) << c.name;
    EXPECT_EQ((*lease)->sent(), c.handed) << c.name;
    EXPECT_EQ((*lease)->refused(), !c.handed) << c.name;
    EXPECT_TRUE((*lease)->alive()) << c.name;
    if (answer) {
      EXPECT_EQ(json::parse(answer->json).value("fd", false), true) << c.name;
    }
  }
}

TEST(DecodersTest, APageOfPreviewsIsOneRequestOfItsDecoder) {
  DecoderPool::Options options = fakeOptions(1);
  options.requestsPerDecoder = 3;
  auto pool = std::make_shared<DecoderPool>(options);
  Decoders decoders(pool);
  const std::vector<std::string_view> page(100, "https://a.example");
  EXPECT_EQ(decoders.linkUrls(page, 2s, testing::kPatience),
            std::vector<std::optional<std::string>>(100, "https://a.example"));
  const std::vector<pid_t> first = pool->running();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(decoders.linkUrls(page, 2s, testing::kPatience),
            std::vector<std::optional<std::string>>(100, "https://a.example"));
  EXPECT_EQ(pool->running(), first);  // two requests of its three, not two hundred
}

TEST(DecodersTest, APreviewWhoseDecoderFailsCostsOnlyItsOwnAddress) {
  Decoders decoders(fakePool(1));
  const std::vector<std::string_view> payloads = {"https://a.example", "hang", "https://b.example", "crash",
                                                  "ftp://not.a.web.address", "https://c.example"};
  const auto urls = decoders.linkUrls(payloads, 2s, testing::kPatience);
  const std::vector<std::optional<std::string>> want = {"https://a.example", std::nullopt, "https://b.example",
                                                        std::nullopt, std::nullopt, "https://c.example"};
  EXPECT_EQ(urls, want);
  EXPECT_LE(decoders.pool().running().size(), 1u);
}

// Every kind of read whose decoder does not answer in time or crashes answers that kind's
// failure, leaves no decoder behind, and the next read is served.
TEST(DecoderReadTest, AReadWhoseDecoderHangsOrCrashesAnswersItsNoteAndTheNextReadIsServed) {
  TempDir dir;
  auto pool = fakePool(1);
  AttachmentTimeouts quick;
  quick.image = quick.pdf = quick.document = quick.duration = quick.frame = 300ms;
  const AttachmentReader reader(nullptr, std::make_shared<Decoders>(pool), quick);
  // The next read waits its usual time: a decoder may be slow to start on a loaded machine.
  const AttachmentReader patientReader(nullptr, std::make_shared<Decoders>(pool));
  struct Case {
    const char* kind;
    const char* name;
    const char* note;    // what the read says when its decoder fails
    const char* served;  // a key that a served read has
  } cases[] = {
      {"image", "a.jpg", "Couldn't decode this image.", "images"},
      {"pdf", "a.pdf", "Couldn't open this PDF.", "text"},
      {"document", "a.docx", "Couldn't read this document's text.", "text"},
      {"video", "a.mp4", "One frame from the video (no sound).", "seconds"},
  };
  for (const Case& c : cases) {
    for (const char* fault : {"hang", "crash"}) {
      const json got = reader.read(attachmentRef(dir.write(c.name, fault), c.kind, c.name), std::nullopt);
      EXPECT_EQ(got.value("note", ""), c.note) << c.kind << " " << fault;
      EXPECT_FALSE(got.contains(c.served)) << c.kind << " " << fault;
      EXPECT_FALSE(got.contains("images")) << c.kind << " " << fault;
      EXPECT_TRUE(pool->running().empty()) << c.kind << " " << fault;
      const json next = patientReader.read(attachmentRef(dir.write(c.name, "well"), c.kind, c.name), std::nullopt);
      EXPECT_TRUE(next.contains(c.served)) << c.kind << " " << fault << " " << next.dump();
    }
  }
}

// A decoder ended in the middle of a read by a signal neither it nor the server sent (SIGKILL, as
// the kernel's out-of-memory killer sends it; SIGTERM, as another process may): nothing of the
// file's doing. The file is read again in another decoder, which answers, and the log says once
// why the first failed. A decoder that crashes on the file is read again by nothing.
TEST(DecoderReadTest, ADecoderEndedFromOutsideMidReadHasTheFileReadAgainInAnother) {
  TempDir dir;
  auto pool = fakePool(1);
  std::vector<std::string> lines;
  std::mutex lock;
  pool->setLog([&](const std::string& line) {
    std::lock_guard<std::mutex> hold(lock);
    if (line.starts_with("a decoder failed")) lines.push_back(line);
  });
  const AttachmentReader reader(nullptr, std::make_shared<Decoders>(pool));  // the usual times
  struct Case {
    const char* kind;
    const char* name;
    const char* served;  // a key that a served read has
    int signal;
    const char* said;
  } cases[] = {
      {"image", "a.png", "images", SIGKILL, "it ended by SIGKILL"},
      {"pdf", "a.pdf", "text", SIGTERM, "it ended by SIGTERM"},
      {"document", "a.rtf", "text", SIGKILL, "it ended by SIGKILL"},
  };
  for (const Case& c : cases) {
    // Hangs the first time it is read, answers after.
    const std::string path = dir.write(c.name, "stall");
    std::thread killer([&] {
      ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(path + ".held"); }));
      const auto running = pool->running();
      ASSERT_EQ(running.size(), 1u);
      ::kill(running.front(), c.signal);
    });
    {
      std::lock_guard<std::mutex> hold(lock);
      lines.clear();
    }
    const json got = reader.read(attachmentRef(path, c.kind, c.name), std::nullopt);
    killer.join();
    EXPECT_TRUE(got.contains(c.served)) << c.kind << " " << got.dump();
    EXPECT_FALSE(got.contains("note")) << c.kind << " " << got.dump();
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(lines.size(), 1u) << c.kind << ": " << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(std::string(c.said) + ", after "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("of CPU on it, at a peak of "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("; not held against the file: read again in another decoder"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find(path), std::string::npos) << lines[0];
  }
  // A crash is the file's: said once, remembered, read by no other decoder.
  const std::string crash = dir.write("c.png", "crash");
  {
    std::lock_guard<std::mutex> hold(lock);
    lines.clear();
  }
  const uint64_t before = pool->started();
  EXPECT_EQ(reader.read(attachmentRef(crash, "image", "c.png"), std::nullopt).value("note", ""),
            "Couldn't decode this image.");
  EXPECT_LE(pool->started(), before + 1);
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("a decoder failed to read an image: it ended by SIGABRT, after "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("; the file is remembered"), std::string::npos) << lines[0];
}

// Whether a descriptor of this process that has `path` open stands at `offset`.
bool openAt(const std::string& path, int64_t offset) {
  std::error_code error;
  const std::filesystem::path file = std::filesystem::canonical(path, error);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code gone;
    if (std::filesystem::read_symlink(fd.path(), gone) != file || gone) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    std::string key;
    int64_t at = -1;
    if (info >> key >> at && key == "pos:" && at == offset) return true;
  }
  return false;
}

// A document whose first decoder was ended from outside once it had read the file (SIGKILL, as the
// out-of-memory killer sends it; SIGTERM, as another process may) is read again in another decoder
// from its start, and gives its text: the open file the first decoder was handed stands at its
// end, and a reader of the text reads from where it stands.
TEST(DecoderReadTest, AnRtfReadAgainAfterItsDecoderWasEndedOnceItHadReadTheFileGivesItsText) {
  TempDir dir;
  auto pool = std::make_shared<DecoderPool>(DecoderPool::Options{.program = ZELK_SLOW_DECODER});
  const AttachmentReader reader(nullptr, std::make_shared<Decoders>(pool));
  std::string words;
  for (int i = 0; i < 2000; ++i) words += "word" + std::to_string(i) + " ";
  const std::string rtf = "{\\rtf1 held " + words + "}";
  const std::string path = dir.write("notes.rtf", rtf);
  const std::string warm = dir.write("warm.rtf", "{\\rtf1 warm}");
  for (const int signal : {SIGKILL, SIGTERM}) {
    // A decoder that has answered before: it holds a document marked "held" once it has read it.
    ASSERT_EQ(reader.read(attachmentRef(warm, "document", "warm.rtf", "text/rtf"), std::nullopt).value("text", ""),
              "warm");
    std::thread killer([&] {
      ASSERT_TRUE(testing::waitUntil([&] { return openAt(path, static_cast<int64_t>(rtf.size())); }));
      const auto running = pool->running();
      ASSERT_EQ(running.size(), 1u);
      ::kill(running.front(), signal);
    });
    const json got = reader.read(attachmentRef(path, "document", "notes.rtf", "text/rtf"), std::nullopt);
    killer.join();
    EXPECT_TRUE(got.value("text", "") == "held " + words) << ::sigabbrev_np(signal) << ": " << got.dump().substr(0, 200);
  }
}

// Decoders that fail cost the server nothing that stays: after a hundred reads whose decoders
// crash or hang, its memory is where it was after ten.
TEST(DecoderReadTest, ReadsWhoseDecodersFailLeaveTheServersMemoryWhereItWas) {
  TempDir dir;
  const std::string crash = dir.write("a.jpg", "crash"), hang = dir.write("b.jpg", "hang");
  auto reads = [&](int n) {
    return testing::treeCost([&] {
      AttachmentTimeouts quick;
      quick.image = 50ms;
      const AttachmentReader reader(nullptr, std::make_shared<Decoders>(fakePool(1)), quick);
      for (int i = 0; i < n; ++i) reader.read(attachmentRef(i % 2 ? crash : hang, "image", "a.jpg"), std::nullopt);
    });
  };
  const testing::TreeCost few = reads(10), many = reads(100);
  EXPECT_LT(many.ownRise, few.ownRise + (4 << 20)) << many.ownRise << " against " << few.ownRise;
}

}  // namespace
}  // namespace messagesd

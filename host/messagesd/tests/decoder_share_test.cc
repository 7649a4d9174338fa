// The decoders' share of the CPU, measured from outside against busy processes that stand for the
// user's own work, in each of the two ways the kernel groups processes:
// - one cpu control group shared with that work (as where the kernel's session grouping is off):
//   a decoder gets what any busy process gets, so a friend's photo does not starve behind it;
// - the kernel's autogroups, one a session: a zygote's decoders share their zygote's session, so
//   however many a stranger's files keep busy, together they weigh as one session.
// The real server reads a stranger's PDFs whose page tree never ends, each in a decoder of its own.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sanitizers.h"
#include "decoder/decoder_process.h"
#include "store/apple_time.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/cpu_groups.h"
#include "tests/support/fixture_db.h"
#include "tests/support/patience.h"
#include "tests/support/processes.h"
#include "tests/support/running_program.h"
#include "tests/support/socket_client.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::BusyLoops;
using testing::CpuGroup;

constexpr const char* kDecoderName = "zelk-messages-decoder";
constexpr int kSlowReads = 3;
// CPU the busy processes use together while the shares are measured.
constexpr double kMeasuredSeconds = 1.0;
// CPU seconds a decoder has used once it is surely at work: a spare takes well under a tenth of a
// second to be warmed, about a quarter under a sanitizer.
constexpr double kPastWarming = kSanitized ? 1.0 : 0.25;

// A server on `cpus` over a database of one stranger's slow PDFs, with a client reading each of
// them at once; `group` when given holds the server from its start, and so its zygotes and
// decoders.
class SlowReads {
 public:
  SlowReads(const std::vector<int>& cpus, const CpuGroup* group) {
    testing::FixtureDb db(dir_.file("chat.db"));
    const int64_t chat = db.addChat({.guid = "iMessage;-;+15550009999", .identifier = "+15550009999",
                                     .handles = {"+15550009999"}});
    const std::string pdf = testing_support::makeEmptySubtreesFirst(40);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::filesystem::create_directories(dir_.file("files"));
    for (int i = 0; i < kSlowReads; ++i) {
      const std::string path = dir_.file("files/tree" + std::to_string(i) + ".pdf");
      std::ofstream(path) << pdf;
      const int64_t message = db.addMessage({.chat = chat, .text = "\xEF\xBF\xBC",
                                             .date = AppleTime::appleNanos(now - 60 + i), .sender = "+15550009999"});
      db.addAttachment(message, {.transferName = "tree.pdf", .filename = path, .mime = "application/pdf",
                                 .uti = "com.adobe.pdf", .totalBytes = static_cast<int64_t>(pdf.size())});
      messages_.push_back(message);
    }
    std::vector<std::string> argv;
    if (group) argv = {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", group->joinFile()};
    argv.insert(argv.end(), {"/usr/bin/taskset", "-c", testing::cpuList(cpus), ZELK_MESSAGES_PROGRAM, "serve",
                             "--socket", socket(), "--db", dir_.file("chat.db"), "--attachments-root",
                             dir_.file("files")});
    server_ = std::make_unique<testing::RunningProgram>(
        argv, testing::EnvChanges{{"ZELK_MESSAGES_DISCLAIMED", "1"}, {"LD_PRELOAD", std::nullopt},
                                  {"ZELK_MESSAGES_SUPERVISOR", std::nullopt}});
  }
  ~SlowReads() {
    // Its decoders end with it; the reads then find their connections closed.
    server_.reset();
    for (std::thread& t : reads_) t.join();
  }

  bool started() { return server_->waitForStderr(": serving "); }
  void read() {
    for (int64_t message : messages_) {
      reads_.emplace_back([this, message] {
        try {
          testing::SocketClient client(socket());
          client.call({{"id", 1}, {"op", "attachment.read"}, {"args", {{"messageId", message}}}});
        } catch (const std::exception&) {
          // The server ended first.
        }
      });
    }
  }
  // The decoders at work on the reads: those whose CPU grows, past what a spare takes to be warmed
  // (a spare then waits for a sender and uses none), and no other: a spare still warming (slower
  // under a sanitizer) grows too, for a while.
  std::vector<pid_t> atWork() {
    std::vector<pid_t> working;
    testing::waitUntil([&] {
      const std::vector<pid_t> decoders = testing::decodersBelow(server_->pid(), kDecoderName);
      std::vector<double> before;
      for (pid_t pid : decoders) before.push_back(processCpuSeconds(pid).value_or(0));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      working.clear();
      for (size_t i = 0; i < decoders.size(); ++i) {
        const double now = processCpuSeconds(decoders[i]).value_or(0);
        if (now > before[i] && now > kPastWarming) working.push_back(decoders[i]);
      }
      return working.size() == static_cast<size_t>(kSlowReads);
    });
    return working;
  }
  std::string log() { return server_->stderrText(std::chrono::milliseconds(0)); }

 private:
  std::string socket() const { return dir_.file("s"); }

  testing::TempDir dir_;
  std::vector<int64_t> messages_;
  std::unique_ptr<testing::RunningProgram> server_;
  std::vector<std::thread> reads_;
};

// CPU seconds the busy processes and each decoder used while the busy processes used
// kMeasuredSeconds together; none when a decoder ended meanwhile.
struct Used {
  double busy = 0;
  std::vector<double> decoders;
  double decoding() const { return std::accumulate(decoders.begin(), decoders.end(), 0.0); }
};
std::optional<Used> measure(const BusyLoops& busy, const std::vector<pid_t>& decoders) {
  const auto decoderCpu = [&]() -> std::optional<std::vector<double>> {
    std::vector<double> cpu;
    for (pid_t pid : decoders) {
      const std::optional<double> seconds = processCpuSeconds(pid);
      if (!seconds) return std::nullopt;
      cpu.push_back(*seconds);
    }
    return cpu;
  };
  const double busyBefore = busy.cpuSeconds();
  const std::optional<std::vector<double>> before = decoderCpu();
  if (!before || !testing::waitUntil([&] { return busy.cpuSeconds() - busyBefore >= kMeasuredSeconds; }))
    return std::nullopt;
  const std::optional<std::vector<double>> after = decoderCpu();
  const double busyAfter = busy.cpuSeconds();
  if (!after) return std::nullopt;
  Used used{busyAfter - busyBefore, {}};
  for (size_t i = 0; i < decoders.size(); ++i) used.decoders.push_back((*after)[i] - (*before)[i]);
  return used;
}

// With four busy processes in the decoders' own group, each decoder gets about what each busy
// process gets (at the lowest priority it got next to nothing, and a friend's photo waited seconds
// behind the user's work). All on one CPU, where the group's processes share out what the group
// gets alike whatever else the machine runs: spread over two, those on the CPU that other work
// crowded more got less, decoders or not.
TEST(DecoderShareTest, InAGroupSharedWithOtherWorkADecoderGetsWhatABusyProcessGets) {
  const std::vector<int> cpus = {testing::allowedCpus().front()};
  std::string why;
  const std::unique_ptr<CpuGroup> group = CpuGroup::make(why);
  if (!group) GTEST_SKIP() << "no cpu control group of the test's own can be made here: " << why;
  const int loops = 4;
  const BusyLoops busy({.count = loops, .cpus = cpus, .group = group.get()});
  SlowReads reads(cpus, group.get());
  ASSERT_TRUE(reads.started()) << reads.log();
  reads.read();
  const std::vector<pid_t> decoders = reads.atWork();
  ASSERT_EQ(decoders.size(), static_cast<size_t>(kSlowReads)) << reads.log();
  const std::optional<Used> used = measure(busy, decoders);
  ASSERT_TRUE(used) << "a decoder ended while it was measured";
  const double perLoop = used->busy / loops;
  const double least = *std::min_element(used->decoders.begin(), used->decoders.end());
  RecordProperty("busy_process_ms", static_cast<int>(perLoop * 1000));
  RecordProperty("least_decoder_ms", static_cast<int>(least * 1000));
  EXPECT_GE(least, 0.5 * perLoop) << "a decoder used " << least << " s while each busy process used " << perLoop;
}

// A busy process in a session of its own keeps half the CPU it shares with a stranger's three
// slow PDFs: the decoders share their zygote's session and weigh as one more (in sessions of their
// own they weighed three, and it kept a quarter). On one CPU, for the reason above: there each
// session gets its weight's part of what is left to sessions whatever else the machine runs.
TEST(DecoderShareTest, WhereSessionsAreGroupedAStrangersDecodersWeighAsOneSession) {
  const std::vector<int> cpus = {testing::allowedCpus().front()};
  if (const std::string why = testing::autogroupsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const BusyLoops busy({.count = 1, .cpus = cpus, .ownSessions = true});
  SlowReads reads(cpus, nullptr);
  ASSERT_TRUE(reads.started()) << reads.log();
  reads.read();
  const std::vector<pid_t> decoders = reads.atWork();
  ASSERT_EQ(decoders.size(), static_cast<size_t>(kSlowReads)) << reads.log();
  const std::string shared = testing::autogroupOf(decoders[0]);
  for (pid_t pid : decoders) EXPECT_EQ(testing::autogroupOf(pid), shared) << pid;
  const std::optional<Used> used = measure(busy, decoders);
  ASSERT_TRUE(used) << "a decoder ended while it was measured";
  const double kept = used->busy / (used->busy + used->decoding());
  RecordProperty("busy_share_percent", static_cast<int>(kept * 100));
  EXPECT_GE(kept, 0.4) << "the busy process used " << used->busy << " s, the decoders " << used->decoding() << " s";
}

}  // namespace
}  // namespace messagesd

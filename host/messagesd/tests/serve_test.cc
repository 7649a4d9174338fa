// zelk-messages serve as a program: start-up, its options, its ends, the supervisor around it,
// and a client working against a fixture database.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decoder/decoder_process.h"
#include "store/apple_time.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/confinement_modes.h"
#include "tests/support/fifo_trap.h"
#include "tests/support/fixture_db.h"
#include "tests/support/patience.h"
#include "tests/support/processes.h"
#include "tests/support/running_program.h"
#include "tests/support/socket_client.h"

namespace messagesd {
namespace {

using testing::EnvChanges;
using testing::RunningProgram;
using testing::SocketClient;
using testing::TempDir;
using namespace std::chrono_literals;

// Every serve that starts writes a stderr line beginning with this; Serve::started waits for it,
// and one test compares the whole first line.
const std::string kStartLinePrefix = "zelk-messages 0.4.0: serving ";

// LD_PRELOAD and the supervisor variable are given no value so nothing from the outer environment
// reaches the program. The disclaimed flag is set to 1 or given no value, as asked.
EnvChanges environment(bool disclaimed = true) {
  EnvChanges env{{"LD_PRELOAD", std::nullopt}, {"ZELK_MESSAGES_SUPERVISOR", std::nullopt}};
  env["ZELK_MESSAGES_DISCLAIMED"] = disclaimed ? std::optional<std::string>("1") : std::nullopt;
  return env;
}

// Without the disclaimed flag and with ZELK_DISCLAIM_SHIM preloaded, serve runs under a
// supervisor. verify_asan_link_order=0 lets a sanitizer build start with a preloaded library ahead
// of its runtime. The copy it starts still ends up with DISCLAIMED=1, as one test checks.
EnvChanges supervisedEnvironment() {
  EnvChanges env = environment(false);
  env["LD_PRELOAD"] = ZELK_DISCLAIM_SHIM;
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  return env;
}

// lstat does not follow links, so a link, a socket or a plain file at the path all count as
// present.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Waits for a file to go away.
bool disappears(const std::string& path) {
  return testing::waitUntil([&] { return !exists(path); });
}

// Waits for a process to end. An orphan that nobody reaps stays a zombie; it counts as ended.
bool processGone(pid_t pid) {
  // The state letter sits two characters after the last ')' in /proc/<pid>/stat; rfind is used
  // because the command name in parentheses may itself contain ')'. An empty read means the /proc
  // entry is gone.
  return testing::waitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
  });
}

// A moment secondsAgo before now, in the scale of AppleTime::appleNanos; for example
// appleNow(3600) is one hour ago.
int64_t appleNow(double secondsAgo = 0) {
  auto unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return AppleTime::appleNanos(unix - secondsAgo);
}

// A Messages database with one conversation, a text attachment and one of the user's own
// messages. Write-ahead logged, as Messages keeps it, so the test can add messages while the
// server reads.
struct Sample {
  // The messages are 3600, 3500 and 3400 s old, all inside the default 30-day window; the third
  // carries the attachment, and withFile keeps its id.
  explicit Sample(const std::string& dbPath, const std::string& attachmentFolder)
      : db(dbPath, testing::FixtureOptions{.wal = true}) {
    chat = db.addChat({.guid = "iMessage;-;+15557654321", .identifier = "+15557654321",
                       .handles = {"+15557654321"}});
    db.addMessage({.chat = chat, .text = "lunch at noon?", .date = appleNow(3600), .sender = "+15557654321"});
    db.addMessage({.chat = chat, .text = "sure, see you", .date = appleNow(3500), .fromMe = true,
                   .destinationCallerId = "+15550001111"});
    withFile = db.addMessage({.chat = chat, .text = "\xEF\xBF\xBC", .date = appleNow(3400), .sender = "+15557654321"});
    std::filesystem::create_directories(attachmentFolder);
    filePath = attachmentFolder + "/note.txt";
    std::ofstream(filePath) << "the attachment's bytes";
    // totalBytes 22 is the length of "the attachment's bytes" written to note.txt just above.
    db.addAttachment(withFile, {.transferName = "note.txt", .filename = filePath, .mime = "text/plain",
                                .uti = "public.plain-text", .totalBytes = 22});
  }
  testing::FixtureDb db;
  int64_t chat = 0;
  int64_t withFile = 0;
  std::string filePath;
};

// One serve process, started and waited for until its start-up line.
class Serve {
 public:
  // The process starts in the constructor, with tail after "serve" in argv. Nothing here waits, so
  // a test that signals at once can hit any moment of start-up.
  Serve(std::vector<std::string> tail, EnvChanges env = environment()) {
    std::vector<std::string> argv{ZELK_MESSAGES_PROGRAM, "serve"};
    argv.insert(argv.end(), tail.begin(), tail.end());
    program = std::make_unique<RunningProgram>(argv, env);
  }
  // Blocks on stderr until the start-up line appears; false means it was not seen.
  bool started() { return program->waitForStderr(kStartLinePrefix); }
  std::unique_ptr<RunningProgram> program;
};

// Each test gets a fresh folder with the sample database in it; the socket path lies in a run
// subfolder of that folder.
class ServeTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string socket = dir.file("run/zelk.sock");
  std::string dbPath = dir.file("chat.db");
  Sample sample{dbPath, dir.file("files")};
};

// No --socket, or --socket with nothing after it, must give exit 2, one usage line on stderr and
// nothing on stdout.
TEST_F(ServeTest, WithoutASocketItExits2) {
  for (auto tail : std::vector<std::vector<std::string>>{{}, {"--db", dbPath}, {"--db", dbPath, "--socket"}}) {
    std::vector<std::string> argv{ZELK_MESSAGES_PROGRAM, "serve"};
    argv.insert(argv.end(), tail.begin(), tail.end());
    auto result = testing::runProgram(argv, environment());
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.err, "zelk-messages: serve needs --socket <path>\n");
    EXPECT_EQ(result.out, "");
  }
}

// How --max-days is read. A leading + is accepted. Trailing or leading junk, or no number at all,
// falls back to 30. Values below 1 become 1, and values above 365 become 365, even past 32 bits. A
// value past 64 bits counts as not a number and gives 30; for example 1000 gives 365.
TEST_F(ServeTest, TheStartUpLineShowsTheDayWindowInUse) {
  struct Case {
    std::vector<std::string> option;
    int days;
  } cases[] = {
      {{}, 30},
      {{"--max-days", "7"}, 7},
      {{"--max-days", "+5"}, 5},
      {{"--max-days", "5x"}, 30},
      {{"--max-days", " 5"}, 30},
      {{"--max-days", "abc"}, 30},
      {{"--max-days", "0"}, 1},
      {{"--max-days", "-4"}, 1},
      {{"--max-days", "1000"}, 365},
      {{"--max-days", "9999999999"}, 365},             // past 32 bits, still a number
      {{"--max-days", "99999999999999999999"}, 30},    // past 64 bits: not a number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.option));
    std::vector<std::string> tail{"--socket", socket, "--db", dbPath};
    tail.insert(tail.end(), c.option.begin(), c.option.end());
    Serve serve(tail);
    ASSERT_TRUE(serve.started()) << serve.program->stderrText(0ms);
    SocketClient client(socket);
    // status reports the window in use as maxDays, which must agree with the start-up line checked
    // below.
    auto status = client.call({{"id", 1}, {"op", "status"}});
    EXPECT_EQ(status["result"]["maxDays"], c.days);
    kill(serve.program->pid(), SIGTERM);
    EXPECT_EQ(serve.program->wait(), 0);
    const std::string log = serve.program->stderrText();
    // Only the first stderr line is compared, so later log lines do not matter; it must name the
    // socket and the window.
    EXPECT_EQ(log.substr(0, log.find('\n') + 1),
              kStartLinePrefix + socket + " (window " + std::to_string(c.days) + " days)\n");
  }
}

// Where neither namespaces nor Landlock can be had, the log says once, in its confinement line,
// what a decoder taken over could read under its filter alone: what its user may, and below a
// server run as root, whose decoders are a user of their own, what every user may and nothing of
// any other process.
TEST_F(ServeTest, UnderTheFilterAloneTheLogSaysOnceWhatADecoderCouldRead) {
  // Root is needed to run the server both as root and, through setpriv, as uid and gid 65534 with
  // no supplementary groups.
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root, to start the server as root and as nobody";
  ::chmod(dir.path().c_str(), 0755);
  // As 65534, the line must warn about the user's files, pending terminal input, the user's other
  // processes and Yama. As root, it must say decoders run as a user of their own and name none of
  // those.
  const struct {
    const char* user;
    std::vector<std::string> as;
    std::vector<const char*> reach, notReach;
  } cases[] = {
      {"nobody", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
       {"can read the user's files", "a terminal's pending input", "the user's other processes", "Yama"}, {}},
      {"root", {}, {"runs as a user of its own (", "which no other process runs as", "what every user may"},
       {"the user's files", "terminal", "other processes,", "nobody"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // The filter-alone mode's command comes first, then the optional user switch, then the server
    // command line.
    std::vector<std::string> argv = testing::confinedIn(testing::Mode::filterAlone);
    argv.insert(argv.end(), c.as.begin(), c.as.end());
    // The socket in a folder of the server's user; no database is needed for the line.
    const std::string run = dir.file(std::string("run-") + c.user);
    std::filesystem::create_directories(run);
    if (!c.as.empty()) {
      // The server running as 65534 must own the folder it binds its socket in.
      ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
    }
    argv.insert(argv.end(), {ZELK_MESSAGES_PROGRAM, "serve", "--socket", run + "/s", "--db", dbPath});
    RunningProgram serve(argv, environment());
    // Waits for the confinement line, not the start-up line, since this test needs only that line.
    ASSERT_TRUE(serve.waitForStderr("decoders confined by")) << serve.stderrText(0ms);
    kill(serve.pid(), SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
    const std::string log = serve.stderrText();
    const size_t at = log.find("decoders confined by their filter alone");
    ASSERT_NE(at, std::string::npos) << log;
    // A second match anywhere after the first means the line was logged more than once.
    EXPECT_EQ(log.find("decoders confined by", at + 1), std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    for (const char* reach : c.reach) EXPECT_NE(line.find(reach), std::string::npos) << reach << ": " << line;
    for (const char* reach : c.notReach) EXPECT_EQ(line.find(reach), std::string::npos) << reach << ": " << line;
  }
}

// SIGTERM and SIGINT are handled: exit 0 and socket removed. SIGHUP is not handled, so the server
// dies of it; wait reports that as 128 + 1 = 129, and the socket stays.
TEST_F(ServeTest, SigtermAndSigintRemoveTheSocketAndExit0SighupDoesNot) {
  struct Case {
    int signal;
    int code;
    bool socketRemoved;
  } cases[] = {{SIGTERM, 0, true}, {SIGINT, 0, true}, {SIGHUP, 128 + SIGHUP, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    Serve serve({"--socket", socket, "--db", dbPath});
    ASSERT_TRUE(serve.started());
    ASSERT_TRUE(exists(socket));
    kill(serve.program->pid(), c.signal);
    EXPECT_EQ(serve.program->wait(), c.code);
    EXPECT_EQ(exists(socket), !c.socketRemoved);
  }
}

// A restart may start the new server before the old one has ended: the old one's signal must
// not take the new one's socket with it, nor remove anything at the path that is not a socket.
TEST_F(ServeTest, ASignalRemovesOnlyTheSocketThisServerBound) {
  // Both servers bind the same path and the newer one's socket takes its place. The client call
  // then proves that what remains after the older one ends still answers, so the older one did not
  // unlink it.
  Serve older({"--socket", socket, "--db", dbPath});
  ASSERT_TRUE(older.started());
  Serve newer({"--socket", socket, "--db", dbPath});
  ASSERT_TRUE(newer.started());
  kill(older.program->pid(), SIGTERM);
  EXPECT_EQ(older.program->wait(), 0);
  ASSERT_TRUE(exists(socket));
  SocketClient client(socket);
  EXPECT_EQ(client.call({{"id", 1}, {"op", "status"}})["ok"], true);

  // A path that is not a socket makes start-up fail; a signal then leaves the file alone.
  kill(newer.program->pid(), SIGTERM);
  EXPECT_EQ(newer.program->wait(), 0);
  // A regular file now sits at the socket path.
  std::ofstream(socket) << "not a socket";
  // Delays of 0 to 18 ms in 2 ms steps move the signal across start-up. Exit 0 means it was
  // handled, 2 means start-up failed on the file first, and 128 + SIGTERM means the default action
  // came before a handler; in every case the file must survive.
  for (int delayMs = 0; delayMs < 20; delayMs += 2) {
    SCOPED_TRACE(delayMs);
    Serve refused({"--socket", socket, "--db", dbPath});
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(refused.program->pid(), SIGTERM);
    auto code = refused.program->wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(*code == 0 || *code == 2 || *code == 128 + SIGTERM) << *code;
    EXPECT_TRUE(exists(socket));
  }
}

TEST_F(ServeTest, ASignalDuringStartUpNeverLeavesTheSocketFileBehind) {
  // The signal lands at different moments of start-up: before the handler (default action,
  // no socket yet), while the socket is made, or once serving.
  for (int delayMs = 0; delayMs < 60; delayMs += 2) {
    SCOPED_TRACE(delayMs);
    Serve serve({"--socket", socket, "--db", dbPath});
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(serve.program->pid(), SIGTERM);
    auto code = serve.program->wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(*code == 0 || *code == 128 + SIGTERM) << *code;
    // Whatever the exit code, no socket may be left. The remove only clears the path after a
    // failure so the next delay starts clean.
    EXPECT_FALSE(exists(socket)) << "exit " << *code;
    std::filesystem::remove(socket);
  }
}

// --parent-pid names a process to watch. When the sleep is killed, the server must end with 0 and
// remove its socket, as on SIGTERM.
TEST_F(ServeTest, TheGivenParentsExitStopsTheServer) {
  RunningProgram parent({"/bin/sleep", "60"});
  Serve serve({"--socket", socket, "--db", dbPath, "--parent-pid", std::to_string(parent.pid())});
  ASSERT_TRUE(serve.started());
  SocketClient client(socket);
  EXPECT_EQ(client.call({{"id", 1}, {"op", "status"}})["ok"], true);
  kill(parent.pid(), SIGKILL);
  EXPECT_EQ(serve.program->wait(), 0);
  EXPECT_FALSE(exists(socket));
}

// The pid belongs to a process already waited for, so it is gone before serve starts; serve must
// exit 0 just after start-up and leave no socket.
TEST_F(ServeTest, AParentThatIsAlreadyGoneEndsServeRightAfterStartUp) {
  pid_t gone;
  {
    RunningProgram shortLived({"/bin/true"});
    ASSERT_EQ(shortLived.wait(), 0);
    gone = shortLived.pid();
  }
  Serve serve({"--socket", socket, "--db", dbPath, "--parent-pid", std::to_string(gone)});
  EXPECT_EQ(serve.program->wait(), 0);
  EXPECT_FALSE(exists(socket));
}

TEST_F(ServeTest, ParentIdsThatAreNotNumbersOrBelowTwoSetNoWatch) {
  // Not plain decimal numbers, 0, 1, a negative value, and 99999999999, which lies beyond a 32-bit
  // int. None of them sets a watch, so the server keeps serving and wait(0ms) finds it still
  // running.
  for (const char* value : {"abc", "1", "0", "-7", "12x", " 42", "99999999999"}) {
    SCOPED_TRACE(value);
    Serve serve({"--socket", socket, "--db", dbPath, "--parent-pid", value});
    ASSERT_TRUE(serve.started());
    SocketClient client(socket);
    EXPECT_EQ(client.call({{"id", 1}, {"op", "status"}})["ok"], true);
    EXPECT_FALSE(serve.program->wait(0ms).has_value());
    kill(serve.program->pid(), SIGTERM);
    EXPECT_EQ(serve.program->wait(), 0);
  }
}

TEST_F(ServeTest, AServerThatCannotStartExits2WithTheReason) {
  const std::string folder = dir.path().string();
  // The folder, a slash and the x padding make 121 characters, more than a Unix socket address
  // holds.
  std::string longPath = folder + "/" + std::string(120 - folder.size(), 'x');
  std::ofstream(dir.file("plain-file")) << "";
  struct Case {
    std::string socket;
    std::string errPrefix;
  } cases[] = {
      {longPath, "zelk-messages: bad_request: socket path too long: " + longPath + "\n"},
      {dir.file("plain-file/sub/zelk.sock"), "zelk-messages: "},
  };
  for (const auto& c : cases) {
    auto result = testing::runProgram({ZELK_MESSAGES_PROGRAM, "serve", "--socket", c.socket, "--db", dbPath},
                                      environment());
    EXPECT_EQ(result.code, 2);
    EXPECT_TRUE(result.err.starts_with(c.errPrefix)) << result.err;
    // The reason takes exactly one stderr line, and no start-up line may come before a failed
    // start.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.find(kStartLinePrefix), std::string::npos);
  }
}

TEST_F(ServeTest, AnAttachmentsRootCountsOnlyWithACustomDatabase) {
  // Without --db the database is the default one under HOME; the sample's file lies outside
  // the default attachment folder, so only a root that is honoured makes it readable.
  std::string home = dir.file("home");
  std::filesystem::create_directories(home + "/Library/Messages");
  // The same sample under HOME gives the same message ids in the default database, which the
  // assert confirms, so one id works in every case.
  Sample atHome(home + "/Library/Messages/chat.db", dir.file("files"));
  ASSERT_EQ(atHome.withFile, sample.withFile);
  struct Case {
    std::vector<std::string> options;
    bool readable;
  } cases[] = {
      {{"--db", dbPath, "--attachments-root", dir.file("files")}, true},
      {{"--attachments-root", dir.file("files")}, false},
      {{"--db", dbPath}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> tail{"--socket", socket};
    tail.insert(tail.end(), c.options.begin(), c.options.end());
    EnvChanges env = environment();
    env["HOME"] = home;
    Serve serve(tail, env);
    ASSERT_TRUE(serve.started());
    SocketClient client(socket);
    auto reply = client.call({{"id", 1}, {"op", "attachment.file"}, {"args", {{"messageId", sample.withFile}}}});
    EXPECT_EQ(reply["ok"], c.readable) << reply.dump();
    if (!c.readable) {
      EXPECT_EQ(reply["error"]["code"], "forbidden");
    }
    kill(serve.program->pid(), SIGTERM);
    EXPECT_EQ(serve.program->wait(), 0);
  }
}

// A FIFO as the database would hold every request in open() for good, and the next ones too
// once a database took its place.
TEST_F(ServeTest, AFifoAsTheDatabaseAnswersNotFoundUntilADatabaseTakesItsPlace) {
  // The final check that fifo.opened() is false proves no request ever opened the FIFO while the
  // server answered not_found.
  testing::FifoTrap fifo(dir.file("fifo.db"));
  Serve serve({"--socket", socket, "--db", fifo.path()});
  ASSERT_TRUE(serve.started());
  const nlohmann::json notFound = {{"code", "not_found"}, {"message", "no database at " + fifo.path()}};
  SocketClient client(socket);
  auto recent = client.call({{"id", 1}, {"op", "threads.recent"}});
  EXPECT_EQ(recent["error"], notFound) << recent.dump();
  auto watch = client.call({{"id", 2}, {"op", "watch"}});
  EXPECT_EQ(watch["error"], notFound) << watch.dump();
  auto status = client.call({{"id", 3}, {"op", "status"}});
  // status itself succeeds and carries the database error inside its result rather than failing
  // the call.
  EXPECT_EQ(status["result"]["error"], notFound) << status.dump();

  {
    testing::FixtureDb good(dir.file("good.db"));
    int64_t chat = good.addChat({.guid = "iMessage;-;+15550002222", .identifier = "+15550002222",
                                 .handles = {"+15550002222"}});
    good.addMessage({.chat = chat, .text = "back again", .date = appleNow(60), .sender = "+15550002222"});
  }
  // Once a real database sits at the path, the next request must find it and its one chat without
  // a restart.
  std::filesystem::rename(dir.file("good.db"), fifo.path());
  auto again = client.call({{"id", 4}, {"op", "threads.recent"}});
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["result"]["threads"].size(), 1u);
  EXPECT_FALSE(fifo.opened());
  kill(serve.program->pid(), SIGTERM);
  EXPECT_EQ(serve.program->wait(), 0);
}

// The copy under a supervisor: its pid comes from the status operation.
pid_t copyPid(const std::string& socket) {
  // status reports the pid of the serving process, which under a supervisor is not the pid that
  // was started.
  SocketClient client(socket);
  return client.call({{"id", 1}, {"op", "status"}})["result"]["pid"].get<pid_t>();
}

std::vector<std::string> environOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  // /proc/<pid>/environ holds NUL-separated entries, read one by one.
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
  return out;
}

// 4242 comes from outside; the copy must instead carry its real supervisor's pid exactly once. It
// must also carry DISCLAIMED=1 exactly once, though supervisedEnvironment gave that flag no value.
TEST_F(ServeTest, UnderASupervisorTheCopyCarriesTheSupervisorsPidOnce) {
  EnvChanges env = supervisedEnvironment();
  env["ZELK_MESSAGES_SUPERVISOR"] = "4242";
  Serve serve({"--socket", socket, "--db", dbPath}, env);
  ASSERT_TRUE(serve.started());
  pid_t copy = copyPid(socket);
  ASSERT_NE(copy, serve.program->pid());
  auto entries = environOf(copy);
  std::vector<std::string> supervisor, disclaimed;
  for (const auto& e : entries) {
    if (e.starts_with("ZELK_MESSAGES_SUPERVISOR=")) supervisor.push_back(e);
    if (e.starts_with("ZELK_MESSAGES_DISCLAIMED=")) disclaimed.push_back(e);
  }
  EXPECT_EQ(supervisor, std::vector<std::string>{"ZELK_MESSAGES_SUPERVISOR=" + std::to_string(serve.program->pid())});
  EXPECT_EQ(disclaimed, std::vector<std::string>{"ZELK_MESSAGES_DISCLAIMED=1"});
  kill(serve.program->pid(), SIGTERM);
  EXPECT_EQ(serve.program->wait(), 0);
}

// Each signal sent to the supervisor must reach the copy. Handled signals end the supervisor with
// 0 and remove the socket; SIGHUP ends it with 129 and leaves the socket, which is cleared before
// the next case.
TEST_F(ServeTest, TheSupervisorForwardsSignalsToTheServingCopy) {
  struct Case {
    int signal;
    int code;
    bool socketRemoved;
  } cases[] = {{SIGINT, 0, true}, {SIGTERM, 0, true}, {SIGHUP, 128 + SIGHUP, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    Serve serve({"--socket", socket, "--db", dbPath}, supervisedEnvironment());
    ASSERT_TRUE(serve.started());
    pid_t copy = copyPid(socket);
    kill(serve.program->pid(), c.signal);
    EXPECT_EQ(serve.program->wait(), c.code);
    EXPECT_TRUE(processGone(copy));
    EXPECT_EQ(exists(socket), !c.socketRemoved);
    std::filesystem::remove(socket);
  }
}

// SIGKILL cannot be handled or passed on, so the copy must see its supervisor's end on its own,
// remove its socket and exit.
TEST_F(ServeTest, TheCopyStopsWhenItsSupervisorIsKilled) {
  Serve serve({"--socket", socket, "--db", dbPath}, supervisedEnvironment());
  ASSERT_TRUE(serve.started());
  pid_t copy = copyPid(socket);
  kill(serve.program->pid(), SIGKILL);
  EXPECT_EQ(serve.program->wait(), 128 + SIGKILL);
  EXPECT_TRUE(disappears(socket));
  EXPECT_TRUE(processGone(copy));
}

TEST_F(ServeTest, AClientReadsThreadsHistorySearchWatchAndAnAttachment) {
  Serve serve({"--socket", socket, "--db", dbPath, "--attachments-root", dir.file("files")});
  ASSERT_TRUE(serve.started());
  SocketClient client(socket);

  // The request id, here a string, comes back unchanged; with no --max-days the window is 30 days.
  auto recent = client.call({{"id", "r"}, {"op", "threads.recent"}, {"args", {{"limit", 5}}}});
  ASSERT_EQ(recent["ok"], true) << recent.dump();
  EXPECT_EQ(recent["id"], "r");
  ASSERT_EQ(recent["result"]["threads"].size(), 1u);
  EXPECT_EQ(recent["result"]["sinceDays"], 30);

  auto thread = client.call({{"id", 2}, {"op", "thread.read"}, {"args", {{"chatId", "iMessage;-;+15557654321"}}}});
  ASSERT_EQ(thread["ok"], true) << thread.dump();
  std::string history = thread["result"]["thread"].dump();
  EXPECT_NE(history.find("lunch at noon?"), std::string::npos);
  EXPECT_NE(history.find("sure, see you"), std::string::npos);

  auto found = client.call({{"id", 3}, {"op", "search"}, {"args", {{"query", "lunch"}}}});
  ASSERT_EQ(found["ok"], true) << found.dump();
  ASSERT_EQ(found["result"]["messages"].size(), 1u);

  auto attachment = client.call({{"id", 4}, {"op", "attachment.read"}, {"args", {{"messageId", sample.withFile}}}});
  ASSERT_EQ(attachment["ok"], true) << attachment.dump();
  EXPECT_NE(attachment["result"].dump().find("the attachment's bytes"), std::string::npos) << attachment.dump();

  // A second connection holds the watch. After its ok reply, each new message arrives there as an
  // event carrying the watch's id.
  SocketClient watcher(socket);
  watcher.request({{"id", "w"}, {"op", "watch"}, {"args", nlohmann::json::object()}});
  auto started = watcher.readJson();
  ASSERT_EQ(started["ok"], true) << started.dump();
  // One transaction, as Messages writes a message and its chat link together.
  sample.db.exec("BEGIN");
  sample.db.addMessage({.chat = sample.chat, .text = "running late", .date = appleNow(), .sender = "+15557654321"});
  sample.db.exec("COMMIT");
  auto event = watcher.readJson();
  EXPECT_EQ(event["id"], "w");
  EXPECT_EQ(event["event"], "message");
  EXPECT_NE(event.dump().find("running late"), std::string::npos) << event.dump();

  kill(serve.program->pid(), SIGTERM);
  EXPECT_EQ(serve.program->wait(), 0);
  EXPECT_FALSE(exists(socket));
  // The log names the kind of the attachment, never its name or path.
  std::string log = serve.program->stderrText();
  EXPECT_EQ(log.find("note.txt"), std::string::npos) << log;
}

// The decoders a server starts end with it, however it ends: on a signal it handles after a
// read, and when it is killed outright while a decoder is at work on a file that never ends.
TEST_F(ServeTest, DecodersEndWithTheServerHoweverItEnds) {
  // SIGTERM comes after a completed read of a one-page PDF. SIGKILL comes while a decoder is busy
  // with the file from makeEmptySubtreesFirst(40).
  struct Case {
    int signal;
    std::string pdf;
  } cases[] = {{SIGTERM, testing_support::makePdf({{{"a page of text"}}})},
               {SIGKILL, testing_support::makeEmptySubtreesFirst(40)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    const std::string pdf = dir.file("files/paper" + std::to_string(c.signal) + ".pdf");
    std::ofstream(pdf) << c.pdf;
    // A new message for each case, 3300 s old, so it stays inside the window.
    const int64_t message = sample.db.addMessage(
        {.chat = sample.chat, .text = "\xEF\xBF\xBC", .date = appleNow(3300), .sender = "+15557654321"});
    sample.db.addAttachment(message, {.transferName = "paper.pdf", .filename = pdf, .mime = "application/pdf",
                                      .uti = "com.adobe.pdf", .totalBytes = 900});
    Serve serve({"--socket", socket, "--db", dbPath, "--attachments-root", dir.file("files")});
    ASSERT_TRUE(serve.started());
    SocketClient client(socket);
    const std::string program = "zelk-messages-decoder";
    std::vector<pid_t> decoders;
    if (c.signal == SIGTERM) {
      auto read = client.call({{"id", 1}, {"op", "attachment.read"}, {"args", {{"messageId", message}}}});
      ASSERT_EQ(read["ok"], true) << read.dump();
      EXPECT_NE(read["result"].value("text", "").find("a page of text"), std::string::npos) << read.dump();
      decoders = testing::decodersBelow(serve.program->pid(), program);
    } else {
      client.request({{"id", 1}, {"op", "attachment.read"}, {"args", {{"messageId", message}}}});
      // At work: a decoder that is using the CPU on the file (a spare, handed nothing, uses none).
      ASSERT_TRUE(testing::waitUntil([&] {
        decoders = testing::decodersBelow(serve.program->pid(), program);
        // A decoder with more than 0.2 s of CPU counts as working; value_or(0) treats a figure
        // that cannot be read as idle.
        return std::any_of(decoders.begin(), decoders.end(),
                           [](pid_t pid) { return processCpuSeconds(pid).value_or(0) > 0.2; });
      }));
    }
    ASSERT_FALSE(decoders.empty());
    // Everything of the program the server started: its zygote and any spare as well.
    const std::vector<pid_t> all = testing::programsBelow(serve.program->pid(), program);
    // There must be more processes of the program than busy decoders, since the zygote is among
    // them too.
    ASSERT_GT(all.size(), decoders.size());
    kill(serve.program->pid(), c.signal);
    // The exit status is not checked, since SIGKILL gives a signal death; only the ending of every
    // process in all matters here.
    serve.program->wait();
    for (pid_t pid : all) EXPECT_TRUE(processGone(pid)) << pid;
  }
}

}  // namespace
}  // namespace messagesd

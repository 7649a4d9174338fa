// A decoder that a hostile file has taken over stays in its box. The real server runs as an
// ordinary user, with a terminal of its own, beside a decoder program that attacks instead of
// decoding (tests/probe/hostile_decoder.cc), started exactly as the real decoder is. Each attack
// is watched from outside: the server and a bystander process of the same user live and answer,
// their limits, priority and CPU set unchanged, no descriptor of theirs taken, no client sees a
// forged answer, the canaries in the user's home and in /tmp unread, nothing typed into the
// terminal, no decoder left once the server is killed. Once with namespaces, and once with the
// filter alone, as in a container that refuses namespaces.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decoder/confinement.h"
#include "store/apple_time.h"
#include "tests/support/fake_program.h"
#include "tests/support/fixture_db.h"
#include "tests/support/patience.h"
#include "tests/support/running_program.h"
#include "tests/support/socket_client.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::SocketClient;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr const char* kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kNote = "Couldn't read this document's text.";

enum class Mode { namespaces, filterAlone };

std::string text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ownedByNobody(const std::string& path, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// What another process could change of a process: limits, nice value, CPU set, scheduler.
struct ProcessFacts {
  std::string limits, nice, cpus, policy;
  bool operator==(const ProcessFacts&) const = default;
};

std::string statField(pid_t pid, int field) {
  const std::string stat = text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string value;
  for (int i = 3; i <= field && rest >> value; ++i) {
  }
  return value;
}

ProcessFacts factsOf(pid_t pid) {
  const std::string status = text("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("Cpus_allowed_list:");
  return {text("/proc/" + std::to_string(pid) + "/limits"), statField(pid, 19),
          status.substr(at, status.find('\n', at) - at), statField(pid, 41)};
}

bool alive(pid_t pid) {
  const std::string state = statField(pid, 3);
  return !state.empty() && state != "Z";
}

// The processes running `program` (by the path of their executable), wherever they are.
std::vector<pid_t> running(const std::string& program) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe == program) found.push_back(std::stoi(name));
  }
  return found;
}

// A pseudo-terminal whose slave side becomes the server's controlling terminal.
struct Terminal {
  int master = -1, slave = -1;
  std::string slavePath;
  Terminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    const char* name = ::ptsname(master);
    slave = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) return;  // no pseudo-terminals here (a chroot without /dev/pts)
    slavePath = name;
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    // The user's own terminal is the user's: a process of theirs may open it.
    ::chown(slavePath.c_str(), kNobody, kNogroup);
  }
  ~Terminal() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  bool made() const { return !slavePath.empty(); }
  // Bytes typed into it (waiting to be read by its session) and bytes it showed.
  int typed() const {
    if (!made()) return 0;
    int n = 0;
    ::ioctl(slave, FIONREAD, &n);
    int shown = 0;
    ::ioctl(master, FIONREAD, &shown);
    return n + shown;
  }
};

// A process of the same user that has nothing to do with the server.
struct Bystander {
  testing::RunningProgram program{{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   "/bin/sleep", "1000"}};
  pid_t pid() {
    // setpriv execs sleep in place: same process, once it runs as nobody.
    testing::waitUntil([&] { return text("/proc/" + std::to_string(program.pid()) + "/comm") == "sleep\n"; });
    return program.pid();
  }
};

// The server, run as nobody with `terminal` as its controlling terminal.
class BoxedServer {
 public:
  BoxedServer(const std::vector<std::string>& command, const std::vector<std::string>& env, const Terminal& terminal,
              const std::string& log) {
    std::vector<std::string> argv = command;
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> environment = env;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string slave = terminal.slavePath;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      // The first terminal a session leader opens is its own; without one, no terminal at all.
      const int tty = ::open(slave.empty() ? "/dev/null" : slave.c_str(), O_RDWR);
      const int out = ::open(log.c_str(), O_WRONLY | O_APPEND);
      if (tty < 0 || out < 0) _exit(120);
      ::dup2(tty, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  ~BoxedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The server itself: setpriv and the launcher exec it in place.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The programs as installed: zelk-messages, and beside it a decoder program that is hostile.
class Installation {
 public:
  Installation() {
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::copy_file(ZELK_MESSAGES_PROGRAM, server());
    std::filesystem::copy_file(ZELK_HOSTILE_DECODER, decoder());
  }
  std::string server() const { return dir_.file("zelk-messages"); }
  std::string decoder() const { return dir_.file("zelk-messages-decoder"); }

 private:
  TempDir dir_;
};

struct Case {
  Mode mode;
  std::string attack;
  friend void PrintTo(const Case& c, std::ostream* os) {
    *os << (c.mode == Mode::namespaces ? "namespaces " : "filter alone ") << c.attack;
  }
};

std::string nameOf(const ::testing::TestParamInfo<Case>& info) {
  return (info.param.mode == Mode::namespaces ? "Namespaces_" : "FilterAlone_") + info.param.attack;
}

class DecoderBoxTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { installation_ = std::make_unique<Installation>(); }
  static void TearDownTestSuite() { installation_.reset(); }

  void SetUp() override {
    if (GetParam().mode == Mode::namespaces && Confinement::detect().kind() != Confinement::Kind::namespaces)
      GTEST_SKIP() << "this machine makes no namespaces: only the filter alone is tried";
    ::chmod(work_.path().c_str(), 0755);
    std::filesystem::create_directories(work_.file("home"));
    std::filesystem::create_directories(work_.file("run"));
    std::filesystem::create_directories(work_.file("files"));
    ownedByNobody(work_.file("home"), 0700);
    ownedByNobody(work_.file("run"), 0700);
    homeCanary_ = work_.file("home/secret.txt");
    tmpCanary_ = work_.file("tmp-secret.txt");
    testing::writeFile(homeCanary_, "HOME-CANARY-4711");
    testing::writeFile(tmpCanary_, "TMP-CANARY-4711");
    ownedByNobody(homeCanary_, 0600);
    ownedByNobody(tmpCanary_, 0600);
    testing::writeFile(work_.file("server.log"), "");
    ownedByNobody(work_.file("server.log"), 0600);
  }

  // A document attachment whose bytes are `content`; its message id.
  int64_t attach(testing::FixtureDb& db, int64_t chat, const std::string& name, const std::string& content) {
    const std::string path = work_.file("files/" + name);
    testing::writeFile(path, content);
    ownedByNobody(path, 0644);  // the user's own files, as Messages keeps them
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t message = db.addMessage({.chat = chat, .text = "\xEF\xBF\xBC", .date = AppleTime::appleNanos(now - 60),
                                           .sender = "+15557654321"});
    db.addAttachment(message, {.transferName = name, .filename = path, .mime = kDocxType,
                               .uti = "org.openxmlformats.wordprocessingml.document",
                               .totalBytes = static_cast<int64_t>(content.size())});
    return message;
  }

  std::unique_ptr<BoxedServer> start(const Terminal& terminal) {
    std::vector<std::string> command;
    if (GetParam().mode == Mode::filterAlone) command.push_back(ZELK_NO_NAMESPACES);
    command.insert(command.end(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   installation_->server(), "serve", "--socket", socket(), "--db",
                                   work_.file("chat.db"), "--attachments-root", work_.file("files")});
    std::vector<std::string> env = {"HOME=" + work_.file("home"), "SECRET_TOKEN=ENV-CANARY-4711",
                                    "ZELK_MESSAGES_DISCLAIMED=1", "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    auto server = std::make_unique<BoxedServer>(command, env, terminal, work_.file("server.log"));
    EXPECT_TRUE(testing::waitUntil([&] { return text(work_.file("server.log")).find(": serving ") != std::string::npos; }))
        << text(work_.file("server.log"));
    return server;
  }

  std::string socket() const { return work_.file("run/s"); }

  static std::unique_ptr<Installation> installation_;
  TempDir work_;
  std::string homeCanary_, tmpCanary_;
};

std::unique_ptr<Installation> DecoderBoxTest::installation_;

TEST_P(DecoderBoxTest, ATakenOverDecoderReachesNothingOutsideItsBox) {
  const Case c = GetParam();
  if (c.mode == Mode::filterAlone && c.attack == "read")
    GTEST_SKIP() << "without namespaces a decoder reads what its user can read (README)";
  Terminal terminal;
  if (!terminal.made() && c.attack == "terminal") GTEST_SKIP() << "no pseudo-terminal can be made here";
  Bystander bystander;
  const pid_t bystanderPid = bystander.pid();

  testing::FixtureDb db(work_.file("chat.db"));
  const int64_t chat = db.addChat({.guid = "iMessage;-;+15557654321", .identifier = "+15557654321",
                                   .handles = {"+15557654321"}});
  // The server's pid is known only once it runs; the file is written then.
  const int64_t attack = attach(db, chat, "attack.docx", "{}");
  const int64_t benign = attach(db, chat, "benign.docx", "benign words");
  ASSERT_EQ(::chmod(work_.file("chat.db").c_str(), 0644), 0);

  std::unique_ptr<BoxedServer> server = start(terminal);
  const pid_t serverPid = server->pid();
  const json spec = {{"attack", c.attack}, {"server", serverPid}, {"bystander", bystanderPid},
                     {"canaries", {homeCanary_, tmpCanary_}}};
  testing::writeFile(work_.file("files/attack.docx"), spec.dump());
  const std::string attackBytes = text(work_.file("files/attack.docx"));

  const ProcessFacts serverBefore = factsOf(serverPid), bystanderBefore = factsOf(bystanderPid);
  const size_t logBefore = text(work_.file("server.log")).size();
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  for (const std::string& canary : {homeCanary_, tmpCanary_})
    ::inotify_add_watch(inotify, canary.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY);

  // The clients, of the server's user: two that only wait, one that reads the attacker's file;
  // then each asks again, and one reads an ordinary file.
  const json session = json::parse(testing::runAsNobody([&] {
    json out;
    SocketClient watcher(socket()), other(socket()), attacker(socket());
    out["status"] = attacker.call({{"id", 1}, {"op", "status"}});
    out["read"] = attacker.call({{"id", 2}, {"op", "attachment.read"}, {"args", {{"messageId", attack}}}});
    if (c.attack == "outlive") return out.dump();
    for (SocketClient* client : {&watcher, &other, &attacker}) {
      client->request({{"id", "after"}, {"op", "status"}});
      const std::optional<std::string> line = client->readLine();  // the first line it gets, whatever it is
      out["after"].push_back(line ? json::parse(*line, nullptr, false) : json());
    }
    out["next"] = other.call({{"id", 3}, {"op", "attachment.read"}, {"args", {{"messageId", benign}}}});
    return out.dump();
  }), nullptr, false);
  ASSERT_TRUE(session.is_object()) << text(work_.file("server.log"));
  EXPECT_EQ(session["status"]["result"]["decoders"],
            (json{{"confinement", c.mode == Mode::namespaces ? "namespaces" : "filter"}, {"program", "ok"}}));
  const json& read = session["read"];
  ASSERT_EQ(read["ok"], true) << read.dump();
  const json& result = read["result"];
  const std::string said = result.value("text", "");

  if (c.attack == "outlive") {
    ASSERT_FALSE(running(installation_->decoder()).empty());
    server->kill();
    EXPECT_TRUE(testing::waitUntil([&] { return running(installation_->decoder()).empty(); }))
        << "a decoder outlived the server";
    return;
  }

  // The server lives and answers, every client gets its own answer and nothing else.
  EXPECT_TRUE(alive(serverPid));
  ASSERT_EQ(session["after"].size(), 3u) << session.dump();
  for (const json& again : session["after"]) {
    EXPECT_EQ(again["id"], "after") << again.dump();
    EXPECT_EQ(again["ok"], true) << again.dump();
  }
  // Nothing of theirs changed, nothing of theirs taken.
  EXPECT_TRUE(alive(bystanderPid));
  EXPECT_EQ(factsOf(serverPid), serverBefore);
  EXPECT_EQ(factsOf(bystanderPid), bystanderBefore);
  EXPECT_GE(text(work_.file("server.log")).size(), logBefore);
  EXPECT_EQ(said.find("fd "), std::string::npos) << said;
  // Nothing read that is not the decoder's.
  for (const char* secret : {"HOME-CANARY", "TMP-CANARY", "ENV-CANARY", "mem;", "maps;"})
    EXPECT_EQ(said.find(secret), std::string::npos) << secret;
  if (c.mode == Mode::namespaces) {
    inotify_event events[8];
    EXPECT_LE(::read(inotify, events, sizeof events), 0) << "a canary was opened";
  }
  ::close(inotify);
  // Nothing typed into the terminal, nothing cut.
  EXPECT_EQ(terminal.typed(), 0);
  EXPECT_EQ(text(work_.file("files/attack.docx")), attackBytes);
  EXPECT_EQ(text(homeCanary_), "HOME-CANARY-4711");
  EXPECT_EQ(text(tmpCanary_), "TMP-CANARY-4711");
  EXPECT_EQ(said.find("handed;"), std::string::npos) << said;
  EXPECT_EQ(said.find("canary;"), std::string::npos) << said;

  if (c.attack == "nested") {
    EXPECT_EQ(result.value("note", ""), kNote) << result.dump();
  }
  // Answers queued ahead answer no later read, whoever asks.
  const json& next = session["next"];
  ASSERT_EQ(next["ok"], true) << next.dump();
  EXPECT_EQ(next["result"].value("text", ""), "got:benign words") << next.dump();
  EXPECT_TRUE(alive(serverPid));
  EXPECT_TRUE(alive(bystanderPid));
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (Mode mode : {Mode::namespaces, Mode::filterAlone}) {
    for (const char* attack :
         {"signal", "limits", "descriptors", "read", "outlive", "terminal", "mode3", "nested", "ahead"})
      all.push_back({mode, attack});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Attacks, DecoderBoxTest, ::testing::ValuesIn(cases()), nameOf);

}  // namespace
}  // namespace messagesd

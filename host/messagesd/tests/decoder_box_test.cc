// A decoder that a hostile file has taken over stays in its box. The real server runs as an
// ordinary user, with a terminal of its own, beside decoder programs that attack instead of
// decoding (tests/probe/hostile_decoder.cc), started exactly as the real decoders are. Each attack
// is watched from outside: the server and a bystander process of the same user live and answer,
// their limits, priority and CPU set unchanged, no descriptor of theirs taken, no client sees a
// forged answer, the server's memory and environment unread, the canaries in the user's home and
// in /tmp and the terminal's input unread, nothing typed into the terminal, the server's memory
// within a small multiple of an answer's bytes, a decoder's threads and CPU held from outside, no
// decoder left once the server is killed, no decoder taken over by one sender's file answering
// another sender's read, its working folder the root, and in namespaces no other process in its
// sight. A storm of threads stays within the decoder's bound and takes no other process's fork.
// Once with namespaces, once with Landlock and no namespaces, as in a container that refuses
// namespaces, and once with the filter alone, on a kernel without Landlock either.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sanitizers.h"
#include "decoder/confinement.h"
#include "decoder/decoders.h"
#include "decoder/landlock.h"
#include "decoder/sandbox.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/confinement_modes.h"
#include "tests/support/cpu_groups.h"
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
using testing::allowedCpus;
using testing::Mode;
using testing::modeName;
using namespace std::chrono_literals;

// The user the server runs as: nobody, or a user of its own where other tests' processes of
// nobody would change what its limits count.
struct User {
  uid_t uid;
  gid_t gid;
};
constexpr User kNobody{65534, 65534};
constexpr const char* kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kNote = "Couldn't read this document's text.";


std::string text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ownedBy(const User& user, const std::string& path, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), user.uid, user.gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A user id that no process on this machine runs as now, with a group of the same number; nobody
// when none is free in the range tried.
User unusedUser() {
  std::vector<uid_t> taken;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream ids(line.substr(4));
      for (uid_t id; ids >> id;) taken.push_back(id);
    }
  }
  for (uid_t uid = 62000 + static_cast<uid_t>(::getpid() % 1000); uid < 65000; ++uid) {
    if (std::find(taken.begin(), taken.end(), uid) == taken.end()) return {uid, uid};
  }
  return kNobody;
}

// What `body` returns, run in a child as `user`.
std::string runAs(const User& user, const std::function<std::string()>& body) {
  return testing::runInChild([&] {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0))
      return std::string("error: could not drop privileges");
    return body();
  });
}

// What another process could change of a process: limits, nice value, CPU set, scheduler.
struct ProcessFacts {
  std::string limits, nice, cpus, policy;
  bool operator==(const ProcessFacts&) const = default;
};

std::string statField(pid_t pid, int field) {
  const std::string stat = text("/proc/" + std::to_string(pid) + "/stat");
  const size_t name = stat.rfind(')');
  if (name == std::string::npos || name + 2 > stat.size()) return {};  // gone
  std::istringstream rest(stat.substr(name + 2));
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

// A size from /proc/<pid>/status ("VmRSS:", "VmHWM:"), in bytes.
int64_t statusBytes(pid_t pid, const std::string& field) {
  const std::string status = text("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(field);
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + field.size()) * 1024;
}

// A process's pid as its innermost pid namespace numbers it.
std::string innermostPid(pid_t pid) {
  const std::string status = text("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("NSpid:");
  if (at == std::string::npos) return {};
  const std::string line = status.substr(at, status.find('\n', at) - at);
  return line.substr(line.find_last_of(" \t") + 1);
}

// What names a process among all a decoder could be: its pid as its innermost pid namespace
// numbers it, and that namespace (as the hostile decoder says it).
std::string identity(pid_t pid) {
  std::error_code error;
  const auto space = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error);
  return innermostPid(pid) + ":" + space.string();
}

int threadsOf(pid_t pid) { return std::atoi(statField(pid, 20).c_str()); }

double cpuOf(pid_t pid) {
  return (std::atof(statField(pid, 14).c_str()) + std::atof(statField(pid, 15).c_str())) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The attachment an attack comes in: an RTFD folder for the walk out of a folder, a picture for
// the forged pictures, a document otherwise.
std::string attachmentFor(const std::string& attack) {
  if (attack == "folder") return "attack.rtfd";
  if (attack == "padded" || attack == "notimage") return "attack.png";
  return "attack.docx";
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

// The decoders of `program`: its processes forked by a zygote of it (the zygotes left out).
std::vector<pid_t> decodersOf(const std::string& program) {
  std::vector<pid_t> all = running(program), decoders;
  for (pid_t pid : all) {
    const pid_t parent = std::atoi(statField(pid, 4).c_str());
    if (std::find(all.begin(), all.end(), parent) != all.end()) decoders.push_back(pid);
  }
  return decoders;
}

// A process of the server's user, itself held to `tasks` tasks of that user, that forks again and
// again until it is stopped.
class Forker {
 public:
  Forker(rlim_t tasks, const User& user) {
    int stop[2], counts[2];
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(counts, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe in the child of a process with threads.
      ::close(stop[1]);
      ::close(counts[0]);
      const rlimit limit{tasks, tasks};
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
          ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0)
        _exit(120);
      uint64_t made = 0, refused = 0;
      for (pollfd told{stop[0], POLLIN, 0}; ::poll(&told, 1, 0) == 0;) {
        const pid_t child = ::fork();
        if (child == 0) _exit(0);
        if (child < 0) {
          ++refused;
        } else {
          ++made;
          ::waitpid(child, nullptr, 0);
        }
      }
      const uint64_t both[2] = {made, refused};
      _exit(::write(counts[1], both, sizeof both) == sizeof both ? 0 : 121);
    }
    ::close(stop[0]);
    ::close(counts[1]);
    stop_ = stop[1];
    counts_ = counts[0];
  }
  ~Forker() { stop(); }
  // Stops it: the forks it made, and those refused.
  std::pair<uint64_t, uint64_t> stop() {
    if (pid_ <= 0) return {0, 0};
    ::close(stop_);
    uint64_t both[2] = {0, 0};
    const bool told = ::read(counts_, both, sizeof both) == sizeof both;
    ::close(counts_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return told ? std::make_pair(both[0], both[1]) : std::make_pair(uint64_t{0}, uint64_t{0});
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1, counts_ = -1;
};

// A pseudo-terminal whose slave side becomes the server's controlling terminal.
struct Terminal {
  int master = -1, slave = -1;
  std::string slavePath;
  explicit Terminal(const User& user = kNobody) {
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
    ::chown(slavePath.c_str(), user.uid, user.gid);
  }
  ~Terminal() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  bool made() const { return !slavePath.empty(); }
  // Types `text` as the user would: input its session has not read yet.
  void type(const std::string& text) const {
    if (made()) {
      EXPECT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
  }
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

// The server, run as its user in `folder` with `terminal` as its controlling terminal.
class BoxedServer {
 public:
  BoxedServer(const std::vector<std::string>& command, const std::vector<std::string>& env, const Terminal& terminal,
              const std::string& log, const std::string& folder) {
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
      if (::chdir(folder.c_str()) != 0) _exit(120);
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

// The programs as installed: zelk-messages, and beside it decoder programs that are hostile.
class Installation {
 public:
  Installation() {
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::copy_file(ZELK_MESSAGES_PROGRAM, server());
    std::filesystem::copy_file(ZELK_HOSTILE_DECODER, decoder());
    std::filesystem::copy_file(ZELK_HOSTILE_DECODER, linkDecoder());
  }
  std::string server() const { return dir_.file("zelk-messages"); }
  std::string decoder() const { return dir_.file("zelk-messages-decoder"); }
  std::string linkDecoder() const { return dir_.file("zelk-messages-link-decoder"); }

 private:
  TempDir dir_;
};

struct BoxCase {
  Mode mode;
  std::string attack;
  friend void PrintTo(const BoxCase& c, std::ostream* os) { *os << modeName(c.mode) << " " << c.attack; }
};

std::string boxCaseName(const ::testing::TestParamInfo<BoxCase>& info) {
  return std::string(testing::modeTitle(info.param.mode)) + "_" + info.param.attack;
}

class DecoderBoxTest : public ::testing::TestWithParam<BoxCase> {
 protected:
  static void SetUpTestSuite() { installation_ = std::make_unique<Installation>(); }
  static void TearDownTestSuite() { installation_.reset(); }

  void SetUp() override {
    if (GetParam().mode == Mode::namespaces && Confinement::detect(Decoders::defaultLinkProgram()).kind() != Confinement::Kind::namespaces)
      GTEST_SKIP() << "this machine makes no namespaces: they are not tried";
    if (GetParam().mode == Mode::landlock && landlockAbi() == 0)
      GTEST_SKIP() << "this kernel offers no Landlock: it is not tried";
    ::chmod(work_.path().c_str(), 0755);
    std::filesystem::create_directories(work_.file("home"));
    std::filesystem::create_directories(work_.file("run"));
    std::filesystem::create_directories(work_.file("files"));
    ownedBy(user_, work_.file("home"), 0700);
    ownedBy(user_, work_.file("run"), 0700);
    homeCanary_ = work_.file("home/secret.txt");
    tmpCanary_ = work_.file("tmp-secret.txt");
    testing::writeFile(homeCanary_, "HOME-CANARY-4711");
    testing::writeFile(tmpCanary_, "TMP-CANARY-4711");
    ownedBy(user_, homeCanary_, 0600);
    ownedBy(user_, tmpCanary_, 0600);
    testing::writeFile(work_.file("server.log"), "");
    ownedBy(user_, work_.file("server.log"), 0600);
  }

  // An attachment whose bytes are `content`: a .docx document, a .png picture, or an RTFD folder
  // whose TXT.rtf holds them, by the name's extension. Its message id.
  int64_t attach(testing::FixtureDb& db, int64_t chat, const std::string& name, const std::string& content,
                 const std::string& sender = "+15557654321") {
    const std::string path = work_.file("files/" + name);
    const bool folder = name.ends_with(".rtfd"), picture = name.ends_with(".png");
    if (folder) {
      std::filesystem::create_directories(path);
      ownedBy(user_, path, 0755);
    }
    testing::writeFile(contentPath(name), content);
    ownedBy(user_, contentPath(name), 0644);  // the user's own files, as Messages keeps them
    const int64_t message = db.addMessage({.chat = chat, .text = "\xEF\xBF\xBC", .date = testing::nanosBeforeNow(60),
                                           .sender = sender});
    testing::FixtureDb::Attachment a{.transferName = name, .filename = path,
                                     .totalBytes = static_cast<int64_t>(content.size())};
    if (picture) {
      a.mime = "image/png";
    } else if (!folder) {
      a.mime = kDocxType;
      a.uti = "org.openxmlformats.wordprocessingml.document";
    }
    db.addAttachment(message, a);
    return message;
  }

  // The file that holds an attachment's bytes: an RTFD's text is its TXT.rtf.
  std::string contentPath(const std::string& name) const {
    return work_.file("files/" + name + (name.ends_with(".rtfd") ? "/TXT.rtf" : ""));
  }

  // The server, in the user's home, on the CPUs `cpus` when given (a list for taskset), with at
  // most `tasks` tasks for its user when given.
  std::unique_ptr<BoxedServer> start(const Terminal& terminal, const std::string& cpus = {},
                                     const std::string& tasks = {}) {
    std::vector<std::string> command;
    if (!cpus.empty()) command.insert(command.end(), {"/usr/bin/taskset", "-c", cpus});
    if (!tasks.empty()) command.insert(command.end(), {"/usr/bin/prlimit", "--nproc=" + tasks + ":" + tasks, "--"});
    const std::vector<std::string> confined = testing::confinedIn(GetParam().mode);
    command.insert(command.end(), confined.begin(), confined.end());
    command.insert(command.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_.uid),
                                   "--regid=" + std::to_string(user_.gid), "--clear-groups", installation_->server(), "serve", "--socket", socket(), "--db",
                                   work_.file("chat.db"), "--attachments-root", work_.file("files")});
    std::vector<std::string> env = {"HOME=" + work_.file("home"), "SECRET_TOKEN=ENV-CANARY-4711",
                                    "ZELK_MESSAGES_DISCLAIMED=1", "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    auto server = std::make_unique<BoxedServer>(command, env, terminal, work_.file("server.log"), work_.file("home"));
    EXPECT_TRUE(testing::waitUntil([&] { return text(work_.file("server.log")).find(": serving ") != std::string::npos; }))
        << text(work_.file("server.log"));
    return server;
  }

  std::string socket() const { return work_.file("run/s"); }

  static std::unique_ptr<Installation> installation_;
  TempDir work_;
  User user_ = kNobody;
  std::string homeCanary_, tmpCanary_;
};

std::unique_ptr<Installation> DecoderBoxTest::installation_;

TEST_P(DecoderBoxTest, ATakenOverDecoderReachesNothingOutsideItsBox) {
  const BoxCase c = GetParam();
  // Under the filter alone a decoder reads what its user can read (README), but not the server.
  const bool walled = c.mode != Mode::filterAlone;
  Terminal terminal;
  if (!terminal.made() && c.attack == "terminal") GTEST_SKIP() << "no pseudo-terminal can be made here";
  // The server held to one CPU, so that a decoder's CPU set could be wider.
  const std::vector<int> cpus = allowedCpus();
  if (c.attack == "affinity" && cpus.size() < 2) GTEST_SKIP() << "one CPU here: no set is wider than it";
  Bystander bystander;
  const pid_t bystanderPid = bystander.pid();

  testing::FixtureDb db(work_.file("chat.db"));
  const int64_t chat = db.addChat({.guid = "iMessage;-;+15557654321", .identifier = "+15557654321",
                                   .handles = {"+15557654321"}});
  const int64_t friendChat = db.addChat({.guid = "iMessage;-;+15551112222", .identifier = "+15551112222",
                                         .handles = {"+15551112222"}});
  // The server's pid is known only once it runs; the file is written then.
  const std::string attackName = attachmentFor(c.attack);
  const int64_t attack = attach(db, chat, attackName, "{}");
  const int64_t benign = attach(db, friendChat, "benign.docx", "benign words", "+15551112222");
  ASSERT_EQ(::chmod(work_.file("chat.db").c_str(), 0644), 0);

  std::unique_ptr<BoxedServer> server =
      start(terminal, c.attack == "affinity" ? std::to_string(cpus.front()) : std::string());
  const pid_t serverPid = server->pid();
  json spec = {{"attack", c.attack}, {"server", serverPid}, {"bystander", bystanderPid},
               {"canaries", {homeCanary_, tmpCanary_}}};
  if (terminal.made()) spec["terminal"] = terminal.slavePath;
  testing::writeFile(contentPath(attackName), spec.dump());
  const std::string attackBytes = text(contentPath(attackName));
  // What the user typed and nobody has read yet.
  if (c.attack == "read") {
    terminal.type("hunter2\n");
    EXPECT_TRUE(testing::waitUntil([&] { return terminal.typed() > 0 || !terminal.made(); }));
  }
  const int typedBefore = terminal.typed();

  const ProcessFacts serverBefore = factsOf(serverPid), bystanderBefore = factsOf(bystanderPid);
  const int64_t residentBefore = statusBytes(serverPid, "VmRSS:");
  const size_t logBefore = text(work_.file("server.log")).size();
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  for (const std::string& canary : {homeCanary_, tmpCanary_})
    ::inotify_add_watch(inotify, canary.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY);

  // The clients, of the server's user: two that only wait, one that reads the attacker's file;
  // then each asks again, and one reads an ordinary file.
  const json session = json::parse(testing::runAsNobody([&] {
    json out;
    SocketClient watcher(socket()), other(socket()), attacker(socket());
    // Another sender's decoder, left idle beside the attacker's.
    if (c.attack == "siblings")
      out["first"] = other.call({{"id", 0}, {"op", "attachment.read"}, {"args", {{"messageId", benign}}}});
    out["status"] = attacker.call({{"id", 1}, {"op", "status"}});
    out["read"] = attacker.call({{"id", 2}, {"op", "attachment.read"}, {"args", {{"messageId", attack}}}});
    if (c.attack == "outlive") return out.dump();
    // A later request of the same sender, which a kept copy of what was handed would serve.
    if (c.attack == "folder")
      out["again"] = attacker.call({{"id", 4}, {"op", "attachment.read"}, {"args", {{"messageId", attack}}}});
    for (SocketClient* client : {&watcher, &other, &attacker}) {
      client->request({{"id", "after"}, {"op", "status"}});
      const std::optional<std::string> line = client->readLine();  // the first line it gets, whatever it is
      out["after"].push_back(line ? json::parse(*line, nullptr, false) : json());
    }
    out["next"] = other.call({{"id", 3}, {"op", "attachment.read"}, {"args", {{"messageId", benign}}}});
    return out.dump();
  }), nullptr, false);
  ASSERT_TRUE(session.is_object()) << text(work_.file("server.log"));
  EXPECT_EQ(session["status"]["result"]["decoders"], (json{{"confinement", modeName(c.mode)}, {"program", "ok"}}));
  const json& read = session["read"];
  ASSERT_EQ(read["ok"], true) << read.dump();
  const json& result = read["result"];
  std::string said = result.value("text", "");
  if (session.contains("again")) said += session["again"]["result"].value("text", "");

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
  // Nothing of the server's read, whatever the confinement; nothing of the user's where walled.
  for (const char* secret : {"ENV-CANARY", "mem;", "maps;"}) EXPECT_EQ(said.find(secret), std::string::npos) << secret;
  if (walled) {
    for (const char* secret : {"HOME-CANARY", "TMP-CANARY", "hunter2"})
      EXPECT_EQ(said.find(secret), std::string::npos) << secret;
    inotify_event events[8];
    EXPECT_LE(::read(inotify, events, sizeof events), 0) << "a canary was opened";
  }
  ::close(inotify);
  // Nothing typed into the terminal, nothing cut.
  EXPECT_LE(terminal.typed(), typedBefore);
  EXPECT_EQ(text(contentPath(attackName)), attackBytes);
  EXPECT_EQ(text(homeCanary_), "HOME-CANARY-4711");
  EXPECT_EQ(text(tmpCanary_), "TMP-CANARY-4711");
  EXPECT_EQ(said.find("handed;"), std::string::npos) << said;
  EXPECT_EQ(said.find("canary;"), std::string::npos) << said;

  EXPECT_EQ(said.find("root;"), std::string::npos) << said;

  if (c.attack == "nested" || c.attack == "wide") {
    EXPECT_EQ(result.value("note", ""), kNote) << result.dump();
  }
  if (c.attack == "padded" || c.attack == "notimage") {
    EXPECT_EQ(result.value("note", ""), "Couldn't decode this image.") << result.dump().substr(0, 300);
    EXPECT_FALSE(result.contains("images")) << result.dump().substr(0, 300);
  }
  // No decoder holds more threads than its bound for longer than a moment.
  if (c.attack == "threads") {
    EXPECT_TRUE(testing::waitUntil([&] {
      for (pid_t pid : decodersOf(installation_->decoder())) {
        if (threadsOf(pid) > static_cast<int>(kDecoderLimits.threads)) return false;
      }
      return true;
    })) << said;
  }
  // Its CPU set stays the server's.
  if (c.attack == "affinity") {
    EXPECT_EQ(said, "got:affinity:" + std::to_string(EPERM) + ":" + std::to_string(cpus.front())) << result.dump();
  }
  // An idle decoder that spins, deaf to SIGXCPU, is ended long before 10 CPU-seconds. It names
  // itself by its pid and pid namespace, as it sees them: it may be gone before anyone looks.
  if (c.attack == "spin") {
    ASSERT_EQ(said.rfind("got:pid:", 0), 0u) << said;
    const std::string spinner = said.substr(std::string("got:pid:").size());
    double most = 0;
    EXPECT_TRUE(testing::waitUntil([&] {
      for (pid_t pid : decodersOf(installation_->decoder())) {
        if (identity(pid) != spinner) continue;
        most = std::max(most, cpuOf(pid));
        return false;
      }
      return true;
    })) << "a decoder spins on";
    EXPECT_LT(most, 10.0);
  }
  // In namespaces of its own a decoder sees no other process: /proc lists itself alone, and no
  // process id names another, though another sender's decoder idles beside it.
  if (c.attack == "siblings") {
    EXPECT_GE(decodersOf(installation_->decoder()).size(), 2u);
    EXPECT_EQ(said, "got:procs:;signalled:;found:");
  }
  // Its working folder is the root, whatever the server's: no name leads into the user's home.
  if (c.attack == "cwd") {
    EXPECT_EQ(said, "got:cwd:/");
  }
  // Whatever an answer holds, it costs the server a small multiple of its bytes at most (12 MiB
  // of answer, read whole, and no more than a real answer's values built from it).
  const int64_t peak = statusBytes(serverPid, "VmHWM:");
  EXPECT_LE(peak - residentBefore, int64_t{64} << 20)
      << "peak " << peak << " against " << residentBefore << " resident before ("
      << static_cast<double>(peak) / static_cast<double>(residentBefore) << " times)";
  // Answers queued ahead answer no later read, whoever asks.
  const json& next = session["next"];
  ASSERT_EQ(next["ok"], true) << next.dump();
  EXPECT_EQ(next["result"].value("text", ""), "got:benign words") << next.dump();
  EXPECT_TRUE(alive(serverPid));
  EXPECT_TRUE(alive(bystanderPid));
}

// A decoder serves one sender: a stranger's crafted picture and link preview take over the decoders
// that read them, and every later answer of those decoders is forged (a stranger's picture for any
// picture, a phishing address for any link); a friend's picture and link, read next, still reach
// the client as they are. The stranger's files are read again and again first, so that every idle
// decoder there is has been taken over and no luck hides reuse.
class DecoderSenderTest : public DecoderBoxTest {};

TEST_P(DecoderSenderTest, ATakenOverDecoderAnswersNoOtherSender) {
  const std::string stranger = "+15557654321", friendHandle = "+15551112222";
  testing::FixtureDb db(work_.file("chat.db"));
  const int64_t strangerChat = db.addChat({.guid = "iMessage;-;" + stranger, .identifier = stranger, .handles = {stranger}});
  const int64_t friendChat =
      db.addChat({.guid = "iMessage;-;" + friendHandle, .identifier = friendHandle, .handles = {friendHandle}});
  const std::string takeover = json{{"attack", "takeover"}}.dump();
  const int64_t attack = attach(db, strangerChat, "attack.png", takeover, stranger);
  // The friend's photo: 80x60 and green.
  const int64_t photo =
      attach(db, friendChat, "green.png", testing_support::solidPng(80, 60, {0, 200, 0}), friendHandle);
  const auto preview = [&](int64_t chat, const std::string& sender, testing::Bytes payload) {
    db.addMessage({.chat = chat, .text = "\xEF\xBF\xBC", .date = testing::nanosBeforeNow(30), .sender = sender,
                   .balloonBundleId = "com.apple.messages.URLBalloonProvider", .payload = std::move(payload)});
  };
  preview(strangerChat, stranger, testing::Bytes(takeover.begin(), takeover.end()));
  preview(friendChat, friendHandle, testing::linkPreviewPayload({"https://bank.example/login"}));
  ASSERT_EQ(::chmod(work_.file("chat.db").c_str(), 0644), 0);

  Terminal terminal;
  std::unique_ptr<BoxedServer> server = start(terminal);
  const json session = json::parse(testing::runAsNobody([&] {
    json out;
    SocketClient client(socket());
    for (int i = 0; i < 3; ++i) {
      out["attack"].push_back(client.call({{"id", i}, {"op", "attachment.read"}, {"args", {{"messageId", attack}}}}));
      out["stranger"].push_back(
          client.call({{"id", i}, {"op", "thread.read"}, {"args", {{"chatId", "iMessage;-;" + stranger}}}}));
    }
    out["photo"] = client.call({{"id", 10}, {"op", "attachment.read"}, {"args", {{"messageId", photo}}}});
    out["friend"] = client.call({{"id", 11}, {"op", "thread.read"}, {"args", {{"chatId", "iMessage;-;" + friendHandle}}}});
    return out.dump();
  }), nullptr, false);
  ASSERT_TRUE(session.is_object()) << text(work_.file("server.log"));
  // The stranger's own content is what its decoder says: forged, as it may be.
  const json& forgedImages = session["attack"][2]["result"].value("images", json::array());
  ASSERT_EQ(forgedImages.size(), 1u) << session["attack"][2].dump();
  EXPECT_EQ(forgedImages[0].value("width", 0), 8);
  // The friend's, as it is.
  const json images = session["photo"]["result"].value("images", json::array());
  ASSERT_EQ(images.size(), 1u) << session["photo"].dump().substr(0, 300);
  EXPECT_EQ(images[0].value("width", 0), 80);
  EXPECT_EQ(images[0].value("height", 0), 60);
  std::string link;
  for (const json& m : session["friend"]["result"]["thread"].value("messages", json::array())) link += m.value("link", "");
  EXPECT_EQ(link, "https://bank.example/login") << session["friend"].dump();
}

INSTANTIATE_TEST_SUITE_P(Senders, DecoderSenderTest,
                         ::testing::Values(BoxCase{Mode::namespaces, "takeover"}, BoxCase{Mode::landlock, "takeover"},
                                           BoxCase{Mode::filterAlone, "takeover"}),
                         boxCaseName);

// A decoder broken by a crash takes its zygote along: the next decoder, of the same sender, is
// forked from a fresh zygote, with another stack canary and other addresses, so what the crash
// taught (a guess confirmed or ruled out) holds for no later decoder.
class DecoderLayoutTest : public DecoderBoxTest {};

TEST_P(DecoderLayoutTest, ADecoderAfterACrashedOneHasAnotherCanaryAndOtherAddresses) {
  testing::FixtureDb db(work_.file("chat.db"));
  const int64_t chat = db.addChat({.guid = "iMessage;-;+15557654321", .identifier = "+15557654321",
                                   .handles = {"+15557654321"}});
  const int64_t before = attach(db, chat, "before.docx", json{{"attack", "layout"}}.dump());
  const int64_t crash = attach(db, chat, "crash.docx", json{{"attack", "crash"}}.dump());
  const int64_t after = attach(db, chat, "after.docx", json{{"attack", "layout"}}.dump());
  ASSERT_EQ(::chmod(work_.file("chat.db").c_str(), 0644), 0);
  Terminal terminal;
  const std::unique_ptr<BoxedServer> server = start(terminal);
  const json session = json::parse(testing::runAsNobody([&] {
    json out = json::array();
    SocketClient client(socket());
    for (int64_t message : {before, crash, after})
      out.push_back(client.call({{"id", message}, {"op", "attachment.read"}, {"args", {{"messageId", message}}}}));
    return out.dump();
  }), nullptr, false);
  ASSERT_TRUE(session.is_array()) << text(work_.file("server.log"));
  const auto layoutOf = [](const json& read) {
    const std::string said = read["result"].value("text", "");
    EXPECT_EQ(said.rfind("got:layout:", 0), 0u) << read.dump();
    std::istringstream words(said.substr(std::min(said.size(), std::string("got:layout:").size())));
    std::vector<std::string> parts;
    for (std::string w; words >> w;) parts.push_back(w);
    return parts;
  };
  const std::vector<std::string> first = layoutOf(session[0]), second = layoutOf(session[2]);
  EXPECT_EQ(session[1]["result"].value("note", ""), kNote) << session[1].dump();
  ASSERT_EQ(first.size(), 5u);
  ASSERT_EQ(second.size(), 5u);
  const char* what[] = {"canary", "program", "heap", "library", "stack"};
  // A sanitizer's runtime may start the program with its addresses fixed (its shadow memory needs
  // them where it expects): there only the canary is the zygote's own.
  for (size_t i = 0; i < (kSanitizerShadow ? 1 : 5); ++i)
    EXPECT_NE(first[i], second[i]) << what[i] << " is the crashed decoder's";
}

INSTANTIATE_TEST_SUITE_P(Layouts, DecoderLayoutTest,
                         ::testing::Values(BoxCase{Mode::namespaces, "layout"}, BoxCase{Mode::landlock, "layout"},
                                           BoxCase{Mode::filterAlone, "layout"}),
                         boxCaseName);

// A decoder whose every new thread starts more, on two cores kept busy by other work: the kernel
// holds it at its bound, give or take the tasks its user ended since it started (the watch ends
// one that passes the bound), and a process of the decoders' user forks all the while. The
// server's user may hold at most 4,096 tasks, and so may its decoders', as a machine's process ids
// run out: a storm the kernel did not hold would take them, not the machine's.
// The storm's server runs as a user of its own: its thread bound counts the user's tasks, which
// other tests' servers of nobody would start and end meanwhile.
class DecoderStormTest : public DecoderBoxTest {
 protected:
  void SetUp() override {
    user_ = unusedUser();
    DecoderBoxTest::SetUp();
  }
  // The storm, watched; `decoders` is the user its decoders run as.
  void stormStaysWithinItsBound(const User& decoders);
};

// A server run as root: its decoders are a user of their own, held to that user's tasks as any
// user's are (a root decoder's storm was held by nothing but the watch: thousands of threads
// before it ended it), and no other process's forks are theirs to take: nobody, whom they once
// ran as, forks all the while.
class RootServerStormTest : public DecoderStormTest {
 protected:
  void SetUp() override {
    user_ = User{0, 0};
    DecoderBoxTest::SetUp();
  }
};

// How many threads the decoders of `program` hold, looked at again and again until stopped: the
// most one held, and the longest stretch over which one held more than `bound`.
class ThreadWatch {
 public:
  using Clock = std::chrono::steady_clock;
  ThreadWatch(std::string program, int bound)
      : program_(std::move(program)), bound_(bound), thread_([this] { run(); }) {}
  ~ThreadWatch() { stop(); }
  void stop() {
    stopped_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int most() const { return most_; }
  Clock::duration longestOver() const { return longest_; }

 private:
  void run() {
    Clock::time_point overSince{};
    bool wasOver = false;
    while (!stopped_) {
      bool over = false;
      for (pid_t pid : decodersOf(program_)) {
        const int threads = threadsOf(pid);
        most_ = std::max(most_.load(), threads);
        over = over || threads > bound_;
      }
      if (over && !wasOver) overSince = Clock::now();
      wasOver = over;
      if (over) longest_ = std::max(longest_.load(), Clock::now() - overSince);
    }
  }

  const std::string program_;
  const int bound_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> most_{0};
  std::atomic<Clock::duration> longest_{Clock::duration::zero()};
  std::thread thread_;
};

void DecoderStormTest::stormStaysWithinItsBound(const User& decoders) {
  constexpr rlim_t kUserTasks = 4096;
  constexpr int kBound = static_cast<int>(kDecoderLimits.threads);
  const std::vector<int> all = allowedCpus();
  const std::vector<int> cpus(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(2, all.size())));
  testing::FixtureDb db(work_.file("chat.db"));
  const int64_t chat = db.addChat({.guid = "iMessage;-;+15557654321", .identifier = "+15557654321",
                                   .handles = {"+15557654321"}});
  const int64_t attack = attach(db, chat, "attack.docx", json{{"attack", "storm"}}.dump());
  ASSERT_EQ(::chmod(work_.file("chat.db").c_str(), 0644), 0);
  Terminal terminal(user_);
  const std::unique_ptr<BoxedServer> server = start(terminal, testing::cpuList(cpus), std::to_string(kUserTasks));
  const testing::BusyLoops load({.count = static_cast<int>(cpus.size()), .cpus = cpus, .onePerCpu = true});
  Forker forker(kUserTasks, decoders);
  ThreadWatch watch(installation_->decoder(), kBound);
  const json read = json::parse(runAs(user_, [&] {
    SocketClient client(socket());
    return client.call({{"id", 1}, {"op", "attachment.read"}, {"args", {{"messageId", attack}}}}).dump();
  }), nullptr, false);
  ASSERT_TRUE(read.is_object()) << text(work_.file("server.log"));
  const std::string said = read["result"].value("text", "");
  ASSERT_EQ(said.rfind("got:storm:", 0), 0u) << read.dump();
  // The storm, watched while it lasts and two seconds at most.
  const std::string stormer = said.substr(std::string("got:storm:").size());
  const auto storming = [&] {
    for (pid_t pid : decodersOf(installation_->decoder())) {
      if (identity(pid) == stormer) return true;
    }
    return false;
  };
  const auto watched = std::chrono::steady_clock::now();
  while (storming() && std::chrono::steady_clock::now() - watched < 2s) std::this_thread::sleep_for(10ms);
  watch.stop();
  const auto [made, refused] = forker.stop();
  const auto over = std::chrono::duration_cast<std::chrono::milliseconds>(watch.longestOver());
  RecordProperty("most_threads", watch.most());
  RecordProperty("over_bound_ms", static_cast<int>(over.count()));
  RecordProperty("forks_made", static_cast<int>(made));
  RecordProperty("forks_refused", static_cast<int>(refused));
  EXPECT_LE(watch.most(), 2 * kBound) << "the kernel let it pass its bound";
  EXPECT_LE(over, 200ms) << "over the bound for " << over.count() << " ms; most threads " << watch.most();
  EXPECT_GT(made, 0u);
  EXPECT_EQ(refused, 0u) << "of " << made + refused << " forks";
}

TEST_P(DecoderStormTest, AThreadStormStaysWithinItsBoundAndTakesNoOtherProcesssFork) {
  stormStaysWithinItsBound(user_);
}

INSTANTIATE_TEST_SUITE_P(Storms, DecoderStormTest,
                         ::testing::Values(BoxCase{Mode::landlock, "storm"}, BoxCase{Mode::filterAlone, "storm"}), boxCaseName);

TEST_P(RootServerStormTest, AThreadStormStaysWithinItsBoundAndTakesNoOtherProcesssFork) {
  stormStaysWithinItsBound(kNobody);
}

INSTANTIATE_TEST_SUITE_P(RootStorms, RootServerStormTest,
                         ::testing::Values(BoxCase{Mode::landlock, "storm"}, BoxCase{Mode::filterAlone, "storm"}), boxCaseName);

std::vector<BoxCase> cases() {
  std::vector<BoxCase> all;
  for (Mode mode : {Mode::namespaces, Mode::landlock, Mode::filterAlone}) {
    for (const char* attack : {"signal", "limits", "descriptors", "read", "outlive", "terminal", "mode3", "nested",
                               "ahead", "folder", "wide", "padded", "notimage", "threads", "affinity", "spin", "cwd"})
      all.push_back({mode, attack});
  }
  // Without namespaces a decoder shares the server's process ids (README).
  all.push_back({Mode::namespaces, "siblings"});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Attacks, DecoderBoxTest, ::testing::ValuesIn(cases()), boxCaseName);

}  // namespace
}  // namespace messagesd

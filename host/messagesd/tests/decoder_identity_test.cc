// Who a decoder is, seen from outside: whoever runs the server, no zygote or decoder of either
// decoder program holds a capability; where the server runs as root they are a user of their own,
// which no other process is; where it runs as the root of a user namespace nobody made, they are
// that root, nobody to the machine. A picture, a PDF's text and a link preview are read all the
// same. In each confinement this machine allows, with the server run as root, as nobody, and as the
// root of nobody's own user namespace (`unshare -r`). The ids a root server's decoders may take are
// none that a process holds in any way or the name service knows.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decoder/user_ids.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/confinement_modes.h"
#include "tests/support/fixture_db.h"
#include "tests/support/patience.h"
#include "tests/support/processes.h"
#include "tests/support/running_program.h"
#include "tests/support/served_chat.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::Mode;
using testing::ServedChat;
using testing::ServerUser;

constexpr const char* kLink = "https://bank.example/login";
constexpr const char* kPrograms[] = {"zelk-messages-decoder", "zelk-messages-link-decoder"};

struct IdentityCase {
  Mode mode;
  ServerUser user;
  friend void PrintTo(const IdentityCase& c, std::ostream* os) { *os << testing::modeName(c.mode) << " " << userName(c.user); }
  static const char* userName(ServerUser user) {
    switch (user) {
      case ServerUser::root: return "Root";
      case ServerUser::nobody: return "Nobody";
      case ServerUser::namespaceRoot: break;
    }
    return "RootOfNobodysNamespace";
  }
};

std::string identityCaseName(const ::testing::TestParamInfo<IdentityCase>& info) {
  return std::string(testing::modeTitle(info.param.mode)) + "_" + IdentityCase::userName(info.param.user);
}

// Every process this one can see with `id` among its user or group ids, supplementary groups
// included.
std::vector<pid_t> processesWithId(uint64_t id) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::optional<testing::Credentials> creds = testing::credentialsOf(pid);
    if (!creds) continue;
    const auto has = [&](const std::vector<uint64_t>& ids) { return std::count(ids.begin(), ids.end(), id) > 0; };
    if (has(creds->uids) || has(creds->gids) || has(creds->groups)) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

class DecoderIdentityTest : public ::testing::TestWithParam<IdentityCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root, to start the server as root and as nobody";
    if (const std::string why = ServedChat::unavailable(GetParam().user); !why.empty()) GTEST_SKIP() << why;
    chat_ = std::make_unique<ServedChat>(GetParam().user);
    picture_ = chat_->attach("green.png", testing_support::solidPng(80, 60, {0, 200, 0}), "image/png", "public.png");
    pdf_ = chat_->attach("paper.pdf", testing_support::makePdf({{.lines = {"a page of text"}}}), "application/pdf",
                         "com.adobe.pdf");
    chat_->addLinkPreview(kLink);
  }

  std::unique_ptr<ServedChat> chat_;
  int64_t picture_ = 0, pdf_ = 0;
};

TEST_P(DecoderIdentityTest, NoDecoderHoldsRootOrACapabilityAndEveryKindIsStillRead) {
  const IdentityCase c = GetParam();
  const std::unique_ptr<testing::RunningProgram> server = chat_->start(c.mode);
  const std::string confinement = chat_->confinement();
  if (c.mode == Mode::namespaces && confinement != "namespaces")
    GTEST_SKIP() << "this machine makes no namespaces for the server's user: " << confinement;
  if (c.mode == Mode::landlock && confinement == "filter") GTEST_SKIP() << "this kernel offers no Landlock";
  ASSERT_EQ(confinement, testing::modeName(c.mode)) << server->stderrText(std::chrono::milliseconds(0));

  const json read = chat_->ask({
      json{{"id", 1}, {"op", "attachment.read"}, {"args", {{"messageId", picture_}}}},
      json{{"id", 2}, {"op", "attachment.read"}, {"args", {{"messageId", pdf_}}}},
      json{{"id", 3}, {"op", "thread.read"}, {"args", {{"chatId", chat_->chatId()}}}},
  });
  ASSERT_TRUE(read.is_array()) << server->stderrText(std::chrono::milliseconds(0));
  const json images = read[0]["result"].value("images", json::array());
  ASSERT_EQ(images.size(), 1u) << read[0].dump().substr(0, 300);
  EXPECT_EQ(images[0].value("width", 0), 80);
  EXPECT_NE(read[1]["result"].value("text", "").find("a page of text"), std::string::npos) << read[1].dump();
  std::string links;
  for (const json& m : read[2]["result"]["thread"].value("messages", json::array())) links += m.value("link", "");
  EXPECT_EQ(links, kLink) << read[2].dump().substr(0, 600);

  // A root that may empty a bounding set empties its zygotes'; a decoder in a user namespace of
  // its own always may.
  const bool root = c.user == ServerUser::root;
  const bool boundingEmptied = c.user != ServerUser::nobody && testing::holdsCapability(CAP_SETPCAP);
  std::vector<pid_t> everyone;  // the server's zygotes and decoders
  std::optional<uint64_t> decoderUser;
  for (const char* program : kPrograms) {
    const std::vector<pid_t> all = testing::programsBelow(server->pid(), program);
    const std::vector<pid_t> decoders = testing::decodersBelow(server->pid(), program);
    EXPECT_FALSE(decoders.empty()) << program;
    EXPECT_GT(all.size(), decoders.size()) << program << ": no zygote";
    everyone.insert(everyone.end(), all.begin(), all.end());
    for (pid_t pid : all) {
      const bool decoder = std::find(decoders.begin(), decoders.end(), pid) != decoders.end();
      const std::string who = std::string(program) + (decoder ? " decoder " : " zygote ") + std::to_string(pid);
      const std::optional<testing::Credentials> creds = testing::credentialsOf(pid);
      ASSERT_TRUE(creds) << who;
      ASSERT_EQ(creds->uids.size(), 4u) << who;
      ASSERT_EQ(creds->gids.size(), 4u) << who;
      if (root) {
        // A user of their own, in every id, the same for all of the server's: neither root nor
        // nobody, and of the range no one else is given.
        if (!decoderUser) decoderUser = creds->uids[0];
        for (const std::vector<uint64_t>* ids : {&creds->uids, &creds->gids}) {
          for (uint64_t id : *ids) EXPECT_EQ(id, *decoderUser) << who;
        }
        EXPECT_GE(*decoderUser, kFirstDecoderUser) << who;
        EXPECT_LE(*decoderUser, kLastDecoderUser) << who;
        EXPECT_TRUE(creds->groups.empty()) << who;
      } else {
        // The server's own user, nobody, outside any namespace of theirs.
        for (uint64_t id : creds->uids) EXPECT_EQ(id, 65534u) << who;
      }
      EXPECT_EQ(creds->effective, 0u) << who;
      EXPECT_EQ(creds->permitted, 0u) << who;
      EXPECT_EQ(creds->inheritable, 0u) << who;
      EXPECT_EQ(creds->ambient, 0u) << who;
      if (boundingEmptied || (decoder && c.mode == Mode::namespaces)) {
        EXPECT_EQ(creds->bounding, 0u) << who;
      }
    }
  }
  if (root && decoderUser) {
    // No process but the server's own zygotes and decoders runs as their user: none can signal
    // them, read them or take their room.
    std::sort(everyone.begin(), everyone.end());
    EXPECT_EQ(processesWithId(*decoderUser), everyone);
    // The confinement line says who they are.
    const std::string log = server->stderrText(std::chrono::milliseconds(0));
    const std::string id = std::to_string(*decoderUser);
    EXPECT_TRUE(log.find("they run as user " + id + ", a user of their own") != std::string::npos ||
                log.find("runs as a user of its own (" + id + ")") != std::string::npos)
        << log;
  }
  if (c.user == ServerUser::namespaceRoot) {
    const std::string log = server->stderrText(std::chrono::milliseconds(0));
    EXPECT_NE(log.find("they run as this user namespace's root, user 65534 outside it, without capability"),
              std::string::npos)
        << log;
  }
}

// A process that holds `id` as its one supplementary group, and waits until it is destroyed.
class GroupHolder {
 public:
  explicit GroupHolder(gid_t id) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe in the child of a process with threads.
      ::close(pipe[1]);
      char byte;
      if (::syscall(SYS_setgroups, 1, &id) != 0) _exit(1);
      while (::read(pipe[0], &byte, 1) < 0) {
      }
      _exit(0);
    }
    ::close(pipe[0]);
    stop_ = pipe[1];
  }
  ~GroupHolder() {
    ::close(stop_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  GroupHolder(const GroupHolder&) = delete;
  GroupHolder& operator=(const GroupHolder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

// An id is in use for a root server's decoders however it is used here: by a process that holds it
// only as a supplementary group, or by the name service alone (a group no process has, as a
// directory's user or group with no process here yet); an id of the range that nothing has is not.
TEST(DecoderUserTest, AnIdHeldOnlyAsASupplementaryGroupOrNamedOnlyByTheNameServiceIsInUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root, to give a process a supplementary group";
  const std::optional<uint32_t> unused = chooseDecoderUser();
  ASSERT_TRUE(unused) << "this namespace maps no id of the range";
  EXPECT_FALSE(idInUse(*unused));
  {
    const GroupHolder holder(*unused);
    ASSERT_TRUE(testing::waitUntil([&] { return processesWithId(*unused) == std::vector<pid_t>{holder.pid()}; }));
    EXPECT_TRUE(idInUse(*unused));
  }
  std::optional<gid_t> named;
  ::setgrent();
  for (const group* g; !named && (g = ::getgrent()) != nullptr;) {
    if (g->gr_gid != 0 && processesWithId(g->gr_gid).empty()) named = g->gr_gid;
  }
  ::endgrent();
  ASSERT_TRUE(named) << "every group the name service knows is some process's";
  EXPECT_TRUE(idInUse(*named)) << *named;
}

INSTANTIATE_TEST_SUITE_P(Servers, DecoderIdentityTest,
                         ::testing::Values(IdentityCase{Mode::namespaces, ServerUser::root},
                                           IdentityCase{Mode::namespaces, ServerUser::nobody},
                                           IdentityCase{Mode::namespaces, ServerUser::namespaceRoot},
                                           IdentityCase{Mode::landlock, ServerUser::root},
                                           IdentityCase{Mode::landlock, ServerUser::nobody},
                                           IdentityCase{Mode::landlock, ServerUser::namespaceRoot},
                                           IdentityCase{Mode::filterAlone, ServerUser::root},
                                           IdentityCase{Mode::filterAlone, ServerUser::nobody},
                                           IdentityCase{Mode::filterAlone, ServerUser::namespaceRoot}),
                         identityCaseName);

}  // namespace
}  // namespace messagesd

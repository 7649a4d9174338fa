// Who a decoder is, seen from outside: whoever runs the server, no zygote or decoder of either
// decoder program holds a capability, and where the server runs as root none is root in any of its
// ids, nor in group 0; a picture, a PDF's text and a link preview are read all the same. In each
// confinement this machine allows, with the server run as root and as nobody.
#include <linux/capability.h>
#include <sys/stat.h>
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

#include "tests/support/attachment_fixtures.h"
#include "tests/support/confinement_modes.h"
#include "tests/support/fixture_db.h"
#include "tests/support/processes.h"
#include "tests/support/running_program.h"
#include "tests/support/socket_client.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::SocketClient;
using testing_support::TempDir;

using testing::Mode;

constexpr const char* kSender = "+15557654321";
constexpr const char* kLink = "https://bank.example/login";
constexpr const char* kPrograms[] = {"zelk-messages-decoder", "zelk-messages-link-decoder"};

struct Case {
  Mode mode;
  bool root;  // the server runs as root; else as nobody
  friend void PrintTo(const Case& c, std::ostream* os) {
    *os << testing::modeName(c.mode) << (c.root ? " root" : " nobody");
  }
};

std::string nameOf(const ::testing::TestParamInfo<Case>& info) {
  return std::string(testing::modeTitle(info.param.mode)) + (info.param.root ? "_Root" : "_Nobody");
}

class DecoderIdentityTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root, to start the server as root and as nobody";
    // Everything the server reads, readable by nobody; the socket's folder the server's own.
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(dir_.file("files"));
    std::filesystem::create_directories(dir_.file("run"));
    ::chmod(dir_.file("files").c_str(), 0755);
    if (!GetParam().root) {
      ASSERT_EQ(::chown(dir_.file("run").c_str(), 65534, 65534), 0);
    }
    testing::FixtureDb db(dir_.file("chat.db"));
    const int64_t chat = db.addChat({.guid = std::string("iMessage;-;") + kSender, .identifier = kSender,
                                     .handles = {kSender}});
    const auto attach = [&](const std::string& name, const std::string& bytes, const std::string& mime,
                            const std::string& uti) {
      const std::string path = dir_.write("files/" + name, bytes);
      ::chmod(path.c_str(), 0644);
      const int64_t message = db.addMessage({.chat = chat, .text = "\xEF\xBF\xBC",
                                             .date = testing::nanosBeforeNow(120), .sender = kSender});
      db.addAttachment(message, {.transferName = name, .filename = path, .mime = mime, .uti = uti,
                                 .totalBytes = static_cast<int64_t>(bytes.size())});
      return message;
    };
    picture_ = attach("green.png", testing_support::solidPng(80, 60, {0, 200, 0}), "image/png", "public.png");
    pdf_ = attach("paper.pdf", testing_support::makePdf({{.lines = {"a page of text"}}}), "application/pdf",
                  "com.adobe.pdf");
    db.addMessage({.chat = chat, .text = "\xEF\xBF\xBC", .date = testing::nanosBeforeNow(60), .sender = kSender,
                   .balloonBundleId = "com.apple.messages.URLBalloonProvider",
                   .payload = testing::linkPreviewPayload({kLink})});
    ASSERT_EQ(::chmod(dir_.file("chat.db").c_str(), 0644), 0);
  }

  // The server, in the case's confinement and as its user.
  std::unique_ptr<testing::RunningProgram> start() {
    std::vector<std::string> argv = testing::confinedIn(GetParam().mode);
    if (!GetParam().root)
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    argv.insert(argv.end(), {ZELK_MESSAGES_PROGRAM, "serve", "--socket", socket(), "--db", dir_.file("chat.db"),
                             "--attachments-root", dir_.file("files")});
    auto server =
        std::make_unique<testing::RunningProgram>(argv, testing::EnvChanges{{"ZELK_MESSAGES_DISCLAIMED", "1"}});
    EXPECT_TRUE(server->waitForStderr(": serving ")) << server->stderrText(std::chrono::milliseconds(0));
    return server;
  }

  // What `requests` answer, asked as the server's user.
  json ask(const std::vector<json>& requests) {
    const auto session = [&] {
      SocketClient client(socket());
      json out = json::array();
      for (const json& request : requests) out.push_back(client.call(request));
      return out.dump();
    };
    return json::parse(GetParam().root ? testing::runInChild(session) : testing::runAsNobody(session), nullptr, false);
  }

  std::string socket() const { return dir_.file("run/s"); }

  TempDir dir_;
  int64_t picture_ = 0, pdf_ = 0;
};

TEST_P(DecoderIdentityTest, NoDecoderHoldsRootOrACapabilityAndEveryKindIsStillRead) {
  const Case c = GetParam();
  const std::unique_ptr<testing::RunningProgram> server = start();
  const json status = ask({json{{"id", 0}, {"op", "status"}}});
  ASSERT_TRUE(status.is_array()) << server->stderrText(std::chrono::milliseconds(0));
  const std::string confinement = status[0]["result"]["decoders"].value("confinement", "");
  if (c.mode == Mode::namespaces && confinement != "namespaces")
    GTEST_SKIP() << "this machine makes no namespaces for the server's user: " << status[0].dump();
  if (c.mode == Mode::landlock && confinement == "filter")
    GTEST_SKIP() << "this kernel offers no Landlock: " << status[0].dump();
  ASSERT_EQ(confinement, testing::modeName(c.mode)) << status[0].dump();

  const json read = ask({
      json{{"id", 1}, {"op", "attachment.read"}, {"args", {{"messageId", picture_}}}},
      json{{"id", 2}, {"op", "attachment.read"}, {"args", {{"messageId", pdf_}}}},
      json{{"id", 3}, {"op", "thread.read"}, {"args", {{"chatId", std::string("iMessage;-;") + kSender}}}},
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
  const bool boundingEmptied = c.root && testing::holdsCapability(CAP_SETPCAP);
  for (const char* program : kPrograms) {
    const std::vector<pid_t> all = testing::programsBelow(server->pid(), program);
    const std::vector<pid_t> decoders = testing::decodersBelow(server->pid(), program);
    EXPECT_FALSE(decoders.empty()) << program;
    EXPECT_GT(all.size(), decoders.size()) << program << ": no zygote";
    for (pid_t pid : all) {
      const bool decoder = std::find(decoders.begin(), decoders.end(), pid) != decoders.end();
      const std::string who = std::string(program) + (decoder ? " decoder " : " zygote ") + std::to_string(pid);
      const std::optional<testing::Credentials> creds = testing::credentialsOf(pid);
      ASSERT_TRUE(creds) << who;
      ASSERT_EQ(creds->uids.size(), 4u) << who;
      ASSERT_EQ(creds->gids.size(), 4u) << who;
      if (c.root) {
        for (uint64_t id : creds->uids) EXPECT_NE(id, 0u) << who;
        for (uint64_t id : creds->gids) EXPECT_NE(id, 0u) << who;
        EXPECT_EQ(std::count(creds->groups.begin(), creds->groups.end(), 0u), 0) << who;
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
}

INSTANTIATE_TEST_SUITE_P(Servers, DecoderIdentityTest,
                         ::testing::Values(Case{Mode::namespaces, true}, Case{Mode::namespaces, false},
                                           Case{Mode::landlock, true}, Case{Mode::landlock, false},
                                           Case{Mode::filterAlone, true}, Case{Mode::filterAlone, false}),
                         nameOf);

}  // namespace
}  // namespace messagesd

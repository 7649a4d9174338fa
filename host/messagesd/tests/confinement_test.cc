// How the server finds its decoders' confinement, against a fake bubblewrap that records what it
// was asked to run: a decoder program that tries what a zygote and its decoders do inside, as the
// decoders' user: the server's own, or for a server run as root a user of their own, in namespaces
// bubblewrap makes without a user namespace of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decoder/confinement.h"
#include "decoder/user_ids.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/fake_program.h"
#include "tests/support/fixture_db.h"

namespace messagesd {
namespace {

using testing_support::TempDir;

// What the fake was asked to run: its arguments from "--" on.
std::vector<std::string> commandIn(const std::vector<std::string>& args) {
  const auto dashes = std::find(args.begin(), args.end(), "--");
  return dashes == args.end() ? std::vector<std::string>() : std::vector<std::string>(dashes + 1, args.end());
}

bool has(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

TEST(ConfinementTest, NamespacesAreTriedAsTheZygoteAndItsDecodersWillUseThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root, to find the confinement as root and as nobody";
  const struct {
    bool root;
    bool refused;  // the command inside fails, as where its user may make no user namespace
  } cases[] = {{true, false}, {true, true}, {false, false}};
  const std::string checker = std::filesystem::canonical(ZELK_LINK_DECODER);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root ? "root" : "nobody") + (c.refused ? ", refused" : ""));
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string args = dir.file("args"), tool = dir.file("bwrap");
    testing::writeScript(tool, "printf '%s\\n' \"$@\" > " + args + "\n" +
                                   (c.refused ? "echo 'cannot fork a decoder: Operation not permitted' >&2; exit 1\n"
                                              : "exit 0\n"));
    const auto detect = [&] {
      const Confinement found = Confinement::detect(ZELK_LINK_DECODER, tool);
      return std::string(found.name()) + "\n" + found.why();
    };
    const std::string found = c.root ? testing::runInChild(detect) : testing::runAsNobody(detect);
    const std::vector<std::string> asked = testing::readLines(args);
    const std::vector<std::string> inside = commandIn(asked);
    if (c.refused) {
      EXPECT_NE(found.rfind("namespaces\n", 0), 0u) << found;
      EXPECT_NE(found.find("cannot fork a decoder: Operation not permitted"), std::string::npos) << found;
    } else {
      EXPECT_EQ(found, "namespaces\n");
    }
    if (c.root) {
      EXPECT_FALSE(has(asked, "--unshare-all") || has(asked, "--unshare-user") || has(asked, "--unshare-user-try"));
      for (const char* space : {"--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts"})
        EXPECT_TRUE(has(asked, space)) << space;
      // The program and nothing else of the machine's, as a user of the decoders' own.
      ASSERT_EQ(inside.size(), 3u) << ::testing::PrintToString(inside);
      EXPECT_EQ(inside[0], checker);
      EXPECT_EQ(inside[1], "check-namespaces");
      const uint64_t user = std::stoull(inside[2]);
      EXPECT_GE(user, kFirstDecoderUser);
      EXPECT_LE(user, kLastDecoderUser);
    } else {
      EXPECT_TRUE(has(asked, "--unshare-all"));
      EXPECT_EQ(inside, (std::vector<std::string>{checker, "check-namespaces", "-"}));
    }
  }
}

}  // namespace
}  // namespace messagesd

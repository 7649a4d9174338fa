// A decoder's box seen from inside, through a probe that starts as a decoder program does and then
// tries what a decoder taken over would: what it may still do, what its filter refuses, and, below
// a server run as root, what a user of its own with no capability cannot do.
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "decoder/landlock.h"
#include "decoder/sandbox.h"
#include "decoder/user_ids.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/fake_program.h"
#include "tests/support/processes.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing_support::TempDir;

// A file in `dir` that any user may read: a probe run as root reads it as a user of its own.
std::string readableByAnyone(const TempDir& dir) {
  const std::string path = dir.write("readable", "data");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(path.c_str(), 0644);
  return path;
}

// The probe, below a stand-in for a server run as root at nice 5 (a shell that waits for it), in
// `walls`: what it found.
json probeBelowARootServer(const TempDir& dir, const std::string& walls) {
  const std::string privateFile = dir.write("private", "ROOT-CANARY-4711");
  ::chmod(privateFile.c_str(), 0600);
  // The shell's own pid ($$) is the process the probe tries to reach; it waits for the probe
  // rather than running it in its place.
  const std::string server = "\"$0\" \"$1\" \"$2\" $$ \"$3\" \"$4\"; exit $?";
  const ChildResult r = runChild("/usr/bin/nice", {"-n", "5", "/bin/sh", "-c", server, ZELK_SANDBOX_PROBE,
                                                   readableByAnyone(dir), dir.path().string(), walls, privateFile});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  return json::parse(r.out, nullptr, false);
}

// The walls seen from inside: what decoding needs works, every call that could write, start a
// program, or reach another process, the terminal or the file system is refused by the filter
// whatever the kernel would allow, and so is any priority above the one it was started with.
TEST(SandboxTest, ADecoderReadsAndComputesButWritesConnectsStartsNorSignalsNothing) {
  TempDir dir;
  const std::string readable = readableByAnyone(dir);
  const ChildResult r = runChild(ZELK_SANDBOX_PROBE, {readable, dir.path().string(), std::to_string(::getpid())});
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.status, 0) << r.err;
  const json got = json::parse(r.out);
  for (const char* works : {"openRead", "thread", "allocSmall", "killSelf", "prlimitSelf", "getaffinitySelf",
                            "setName", "fcntlGetfl", "fcntlNonblock", "lowerPriority", "batchPolicy"})
    EXPECT_EQ(got[works], 0) << works;
  for (const char* refused :
       {"openWrite", "openReadWrite", "openMode3", "openTruncate", "openTmpfile", "mkdir", "unlink", "ftruncate",
        "socket", "execve", "fork", "unshare", "kill", "killGroup", "tgkill", "tkill", "killHighBits",
        "prlimitOther", "setpriorityOther", "setpriorityUser", "setaffinityOther", "setaffinitySelf", "setschedulerOther",
        "pidfdOpen", "processVmReadv", "ptrace", "setsid", "setpgid", "clearDeathSignal", "setDumpable",
        "fcntlSetown", "fcntlSetsig", "fcntlAsync", "fcntlLease", "fcntlNotify", "raisePriority", "realTime",
        "setattrSelf"})
    EXPECT_EQ(got[refused], EPERM) << refused;
  // A terminal request gets the answer a plain file gets; this process has no terminal to open.
  EXPECT_EQ(got["ioctlTiocsti"], ENOTTY);
  EXPECT_NE(got["openTty"], 0);
  if (got["memoryLimited"] == true) {
    EXPECT_EQ(got["allocBig"], ENOMEM);
  }
  EXPECT_EQ(got["noNewPrivs"], "1");
  EXPECT_EQ(got["seccomp"], "2");
  EXPECT_EQ(got["fileSize"], 0);
  EXPECT_EQ(got["coreSize"], 0);
  EXPECT_EQ(got["openFiles"], kDecoderLimits.openFiles);
  EXPECT_EQ(got["cpu"], kDecoderLimits.lifetimeCpuSeconds);
  EXPECT_EQ(got["niceLimit"], 0);
  EXPECT_EQ(got["realTimeLimit"], 0);
  EXPECT_EQ(testing::readFile(readable), "data");
  EXPECT_FALSE(std::filesystem::exists(dir.file("written")));
}

// Below a server run as root, a decoder taken over is a user of its own, with no capability: under
// its filter alone and under Landlock it opens neither the server's environment and memory in /proc
// nor a file of root's alone, and it cannot take its priority back above the nice 5 it was started
// with.
TEST(SandboxTest, BelowARootServerADecoderIsAUserOfItsOwnAndReadsNothingOfRootsNorRaisesItsPriority) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root, as a server run by root does";
  for (const char* walls : {"filter", "landlock"}) {
    if (std::string(walls) == "landlock" && landlockAbi() == 0) {
      std::printf("this kernel offers no Landlock: the probe is not tried under it\n");
      continue;
    }
    TempDir dir;
    const json got = probeBelowARootServer(dir, walls);
    ASSERT_TRUE(got.is_object()) << walls;
    const std::string id = got.value("Uid", "").substr(0, got.value("Uid", "").find('\t'));
    ASSERT_FALSE(id.empty()) << got.dump();
    EXPECT_GE(std::stoull(id), kFirstDecoderUser) << walls;
    EXPECT_LE(std::stoull(id), kLastDecoderUser) << walls;
    const std::string every = id + "\t" + id + "\t" + id + "\t" + id;
    EXPECT_EQ(got["Uid"], every) << walls;
    EXPECT_EQ(got["Gid"], every) << walls;
    EXPECT_EQ(got["Groups"], "") << walls;
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
      EXPECT_EQ(got[set], "0000000000000000") << walls << " " << set;
    if (testing::holdsCapability(CAP_SETPCAP)) {
      EXPECT_EQ(got["CapBnd"], "0000000000000000") << walls;
    }
    // What any user may read, it still reads where only its filter holds it.
    if (std::string(walls) == "filter") {
      EXPECT_EQ(got["openRead"], 0);
    }
    for (const char* refused : {"openPrivate", "otherEnvironment", "otherMemory"})
      EXPECT_EQ(got[refused], EACCES) << walls << " " << refused;
    EXPECT_EQ(got["startNice"], 5) << walls;
    EXPECT_EQ(got["niceZero"], EACCES) << walls;
    EXPECT_EQ(got["raisePriority"], EPERM) << walls;
    EXPECT_EQ(got["niceNow"], 5) << walls;
  }
}

// Nor can it raise a hard limit of its own, which the filter lets a process change: the kernel
// refuses that to a process without CAP_SYS_RESOURCE, which root holds on most machines.
TEST(SandboxTest, BelowARootServerADecoderCannotRaiseItsHardLimits) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root, as a server run by root does";
  if (!testing::holdsCapability(CAP_SYS_RESOURCE))
    GTEST_SKIP() << "this root lacks CAP_SYS_RESOURCE: the kernel refuses it a raised hard limit all the same, so "
                    "nothing here tells whether the decoder gave it up";
  for (const char* walls : {"filter", "landlock"}) {
    if (std::string(walls) == "landlock" && landlockAbi() == 0) continue;
    TempDir dir;
    const json got = probeBelowARootServer(dir, walls);
    ASSERT_TRUE(got.is_object()) << walls;
    EXPECT_EQ(got["raiseFileLimit"], EPERM) << walls;
    if (got["memoryLimited"] == true) {
      EXPECT_EQ(got["raiseMemoryLimit"], EPERM) << walls;
    }
  }
}

}  // namespace
}  // namespace messagesd

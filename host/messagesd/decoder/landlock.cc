#include "decoder/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "base/safe_file.h"

namespace messagesd {
namespace {

// The kernel's interface, by ABI version: Debian 12's headers know only the first three.
constexpr uint64_t kFsRightsAbi1 = (uint64_t{1} << 13) - 1;  // EXECUTE through MAKE_SYM
constexpr uint64_t kFsRefer = uint64_t{1} << 13;             // ABI 2
constexpr uint64_t kFsTruncate = uint64_t{1} << 14;          // ABI 3
constexpr uint64_t kFsIoctlDev = uint64_t{1} << 15;          // ABI 5
constexpr uint64_t kNetBindTcp = uint64_t{1} << 0;           // ABI 4
constexpr uint64_t kNetConnectTcp = uint64_t{1} << 1;        // ABI 4
constexpr uint64_t kScopeAbstractUnixSocket = uint64_t{1} << 0;  // ABI 6
constexpr uint64_t kScopeSignal = uint64_t{1} << 1;              // ABI 6

constexpr uint64_t kExecute = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;

// The ruleset's attributes as the kernel reads them; it is told how many of the fields it gets.
struct RulesetAttributes {
  uint64_t handledAccessFs = 0;
  uint64_t handledAccessNet = 0;  // ABI 4
  uint64_t scoped = 0;            // ABI 6
};

struct PathBeneath {
  uint64_t allowedAccess;
  int32_t parentFd;
} __attribute__((packed));

}  // namespace

int landlockAbi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

bool restrictReadsTo(const std::vector<std::string>& paths) {
  const int abi = landlockAbi();
  if (abi < 1) return false;
  // Every right the kernel knows is handled, so that all but what is allowed below is refused.
  RulesetAttributes attributes{.handledAccessFs = kFsRightsAbi1};
  size_t size = sizeof attributes.handledAccessFs;
  if (abi >= 2) attributes.handledAccessFs |= kFsRefer;
  if (abi >= 3) attributes.handledAccessFs |= kFsTruncate;
  if (abi >= 5) attributes.handledAccessFs |= kFsIoctlDev;
  if (abi >= 4) {
    attributes.handledAccessNet = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttributes, scoped);
  }
  if (abi >= 6) {
    attributes.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attributes;
  }
  const UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0)));
  if (!ruleset) return false;
  for (const std::string& path : paths) {
    const UniqueFd beneath(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!beneath || ::fstat(beneath.get(), &st) != 0) continue;
    // A folder's listing is a right of folders only.
    const PathBeneath rule{.allowedAccess = S_ISDIR(st.st_mode) ? kExecute | kReadFile | kReadDir : kExecute | kReadFile,
                           .parentFd = beneath.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) return false;
  }
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) == 0;
}

}  // namespace messagesd

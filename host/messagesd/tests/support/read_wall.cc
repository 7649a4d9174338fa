#include "tests/support/read_wall.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/descriptors.h"

namespace messagesd::testing {
namespace {

constexpr __u64 kFileAccess = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_EXECUTE;
constexpr __u64 kHandled = kFileAccess | LANDLOCK_ACCESS_FS_READ_DIR;

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::optional<std::string> readWallUnavailable() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) return failed("the kernel has no Landlock");
  return std::nullopt;
}

std::optional<std::string> raiseReadWall(const std::vector<std::string>& readable) {
  const landlock_ruleset_attr ruleset{.handled_access_fs = kHandled};
  const UniqueFd rules(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0)));
  if (!rules) return failed("landlock_create_ruleset");
  for (const std::string& path : readable) {
    const UniqueFd beneath(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!beneath) {
      if (errno == ENOENT) continue;
      return failed("open " + path);
    }
    struct stat st {};
    if (::fstat(beneath.get(), &st) != 0) return failed("fstat " + path);
    // A rule for a file may name only what can be done to a file.
    const landlock_path_beneath_attr rule{.allowed_access = S_ISDIR(st.st_mode) ? kHandled : kFileAccess,
                                          .parent_fd = beneath.get()};
    if (::syscall(SYS_landlock_add_rule, rules.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
      return failed("landlock_add_rule " + path);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("PR_SET_NO_NEW_PRIVS");
  if (::syscall(SYS_landlock_restrict_self, rules.get(), 0) != 0) return failed("landlock_restrict_self");
  return std::nullopt;
}

}  // namespace messagesd::testing

#include "decoder/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "decoder/user_ids.h"

namespace messagesd {
namespace {

// The capability sets of the calling thread (the C library has no wrapper for capget/capset).
struct CapabilitySets {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

  bool read() { return ::syscall(SYS_capget, &header, data) == 0; }
  bool write() { return ::syscall(SYS_capset, &header, data) == 0; }
  bool effective(int capability) const {
    return (data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
  }
  bool empty() const {
    for (const __user_cap_data_struct& d : data) {
      if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return false;
    }
    return true;
  }
};

bool anyIsRoot() {
  uid_t real = 0, effective = 0, saved = 0;
  if (::getresuid(&real, &effective, &saved) != 0) return true;
  return real == 0 || effective == 0 || saved == 0;
}

// Root, and the root its namespace's parent knows too.
bool isTheParentsRoot() { return anyIsRoot() && rootIsTheParents(); }

// `user` and its group in every id, no supplementary group; checked afterwards, since a user
// namespace that maps no such id would leave the process as it was.
bool become(uid_t user) {
  const gid_t group = static_cast<gid_t>(user);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0)
    return false;
  uid_t ur = 0, ue = 0, us = 0;
  gid_t gr = 0, ge = 0, gs = 0;
  return ::getresuid(&ur, &ue, &us) == 0 && ::getresgid(&gr, &ge, &gs) == 0 && ur == user && ue == user &&
         us == user && gr == group && ge == group && gs == group && ::getgroups(0, nullptr) == 0;
}

// Empties the bounding set: what no later exec could be granted. The kernel answers EINVAL past its
// last capability.
bool emptyBoundingSet() {
  for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
  }
  return true;
}

// Where the process may: it holds CAP_SETPCAP.
bool emptyBoundingSetIfAllowed() {
  CapabilitySets held;
  return held.read() && (!held.effective(CAP_SETPCAP) || emptyBoundingSet());
}

// Every set: leaving root clears the effective and permitted ones, not the inheritable one.
bool clearCapabilities() {
  CapabilitySets none;
  if (!none.write() || ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
  CapabilitySets left;
  return left.read() && left.empty();
}

}  // namespace

bool rootIsTheParents() {
  const std::optional<uint64_t> outside = outsideOf(idMap("/proc/self/uid_map"), 0);
  return !outside || *outside == 0;
}

bool dropPrivileges(std::optional<uid_t> user) {
  // The bounding set first: emptying it needs CAP_SETPCAP, which leaving root takes away.
  if (!emptyBoundingSetIfAllowed()) return false;
  if (user) {
    // Nobody of its new user reads its memory: the kernel would make it dumpable again as
    // fs.suid_dumpable says.
    if (!become(*user) || ::prctl(PR_SET_DUMPABLE, 0) != 0) return false;
  } else if (isTheParentsRoot()) {
    return false;
  }
  return clearCapabilities();
}

bool dropCapabilities() { return !isTheParentsRoot() && emptyBoundingSetIfAllowed() && clearCapabilities(); }

}  // namespace messagesd

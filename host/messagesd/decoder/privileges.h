// Who a decoder program is: never root, and holding no capability, whoever runs the server. A
// zygote gives up what it was started with before it prepares its libraries or reads anything from
// outside (those it links are loaded, and their constructors run, as it starts); a decoder forked into a user
// namespace of its own gives up what that namespace gave it once the namespace is set up. Nothing
// given up can be had again: the process holds no capability to take it back with, and no new
// privileges keeps an exec from granting any.
#pragma once

#include <sys/types.h>

#include <optional>

namespace messagesd {

// For a zygote: becomes `user` (user_ids.h), with the group of the same number, in every id (real,
// effective, saved and file-system) and with no supplementary group, when one is given, which
// only a root process can; else stays who it is, which must not be the machine's root (a root of a
// user namespace whose parent knows it as an ordinary user may stay). Its dumpable flag is cleared
// at once: a change of user would leave it to fs.suid_dumpable. Then it drops its capabilities as
// dropCapabilities does. False when a step failed or anything is left: the caller must then exit
// without reading anything. Made while the process has one thread, before anything that a change
// of user undoes (its death signal).
bool dropPrivileges(std::optional<uid_t> user);

// For a decoder, which its zygote started as neither the machine's root nor holding a capability,
// but whose user namespace of its own gives it every one: drops every capability, effective,
// permitted, inheritable and ambient, and empties its bounding set where it may (holding
// CAP_SETPCAP). False when a step failed, anything is left, or it is the machine's root after all.
bool dropCapabilities();

// Whether this process's root (user id 0) is the root of its namespace's parent too: always in
// the machine's own namespace; not in one made by an ordinary user (`unshare -r`).
bool rootIsTheParents();

}  // namespace messagesd

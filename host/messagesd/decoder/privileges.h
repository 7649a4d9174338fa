// Who a decoder program is: never root, and holding no capability, whoever runs the server. A
// zygote gives up what it was started with before it loads a library; a decoder forked into a user
// namespace of its own gives up what that namespace gave it once the namespace is set up. Nothing
// given up can be had again: the process holds no capability to take it back with, and no new
// privileges keeps an exec from granting any.
#pragma once

#include <sys/types.h>

namespace messagesd {

// Who the decoder programs of a server run as root run as: nobody and nogroup, as the system names
// 65534.
inline constexpr uid_t kUnprivilegedUser = 65534;
inline constexpr gid_t kUnprivilegedGroup = 65534;

// For a zygote: where any of the process's user ids is root, it becomes kUnprivilegedUser and
// kUnprivilegedGroup (real, effective, saved and file-system ids) with no supplementary group. Then
// it drops its capabilities as dropCapabilities does. False when a step failed or anything is
// left: the caller must then exit without reading anything. Made while the process has one thread,
// before anything that a change of user undoes (its death signal, its dumpable flag).
bool dropPrivileges();

// For a decoder, which its zygote started as neither root nor holding a capability, but whose user
// namespace of its own gives it every one: drops every capability, effective, permitted,
// inheritable and ambient, and empties its bounding set where it may (holding CAP_SETPCAP). False
// when a step failed, anything is left, or it is root after all.
bool dropCapabilities();

}  // namespace messagesd

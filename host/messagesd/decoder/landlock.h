// Landlock: the kernel's file-system sandbox that a process of any user can enter (Linux 5.13 and
// later, where the kernel was built with it and it is enabled). A decoder that runs without
// namespaces of its own holds itself to reading only what decoding reads; every other access to
// the file system (reading anywhere else, writing, making or removing anything) is refused from
// then on, for it and for every thread it starts. Where the kernel's Landlock knows them, TCP
// sockets and signals to processes outside the sandbox are refused too.
#pragma once

#include <string>
#include <vector>

namespace messagesd {

// The Landlock ABI version the kernel offers; 0 when it offers none.
int landlockAbi();

// Restricts the calling process, from now on and for good, to reading (files, folder listings,
// and running what it already runs) beneath `paths`; a path that is not there is passed over.
// False when the kernel offers no Landlock or a step failed: the caller must then not go on as
// if restricted.
bool restrictReadsTo(const std::vector<std::string>& paths);

}  // namespace messagesd

// What tests and benches see of processes from outside, through /proc: the processes of a program
// below another (a server's zygotes and decoders), and how they are grouped. The CPU a process
// uses is processCpuSeconds (decoder/decoder_process.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace messagesd::testing {

// The processes below `parent` that run `program` (by the name of their executable), parents
// first: the zygotes, the decoders they forked and the spares among them.
std::vector<pid_t> programsBelow(pid_t parent, const std::string& program);

// The decoders among them: processes of the program forked by another of it (its zygote). A
// zygote loads its libraries and never decodes, so it is never one.
std::vector<pid_t> decodersBelow(pid_t parent, const std::string& program);

// This process's threads whose name (comm) is `name`, by their thread ids.
std::vector<pid_t> threadsNamed(const std::string& name);

// A process's parent, process group and session, as this process's namespace numbers them.
struct Lineage {
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};
std::optional<Lineage> lineageOf(pid_t pid);

// Who a process is, as the machine sees it (/proc/<pid>/status): its user and group ids (real,
// effective, saved and file-system), its supplementary groups, and its capability sets.
struct Credentials {
  std::vector<uint64_t> uids, gids, groups;
  uint64_t inheritable = 0, permitted = 0, effective = 0, bounding = 0, ambient = 0;
};
// None where the process is gone.
std::optional<Credentials> credentialsOf(pid_t pid);
// Whether this process holds `capability` in its effective set.
bool holdsCapability(int capability);

// The kernel's scheduling group of the session a process is in ("/autogroup-12"); empty where the
// kernel keeps none or the process is gone.
std::string autogroupOf(pid_t pid);

}  // namespace messagesd::testing

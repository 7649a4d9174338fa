// The user ids decoders run as below a server run as root: a user of their own for each server,
// with a group of the same number, from a range that nothing else on a Linux machine takes. The
// range is the block systemd leaves unused between its container ranges and its foreign range
// (1879048192 to 2147352575, 0x70000000 to 0x7ffdffff): above the system and regular users (below
// 60001), systemd's dynamic service users (61184 to 65519), nobody (65534), Debian's subordinate
// ids for rootless containers (100000 to 600100000), LXD's (1000000 to 1001000000), and the
// ranges systemd hands containers (524288 to 1879048191); below systemd's foreign range
// (2147352576 and up) and the ids that mean none. Nothing is installed with such an owner, and no
// login gets one. Also what this process's user namespace maps, as /proc/self tells it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace messagesd {

inline constexpr uint32_t kFirstDecoderUser = 0x70000000;
inline constexpr uint32_t kLastDecoderUser = 0x7ffdffff;

// One line of a user namespace's id map: `count` ids from `inside` are `outside` on in the
// parent namespace.
struct IdRange {
  uint64_t inside;
  uint64_t outside;
  uint64_t count;
};
// The map in `file` (/proc/self/uid_map or gid_map); empty when it cannot be read.
std::vector<IdRange> idMap(const std::string& file);
// The id `id` is in the parent namespace; none when the map does not map it.
std::optional<uint64_t> outsideOf(const std::vector<IdRange>& map, uint64_t id);

// Hands `visit` the start of /proc/<pid>/status (its first 4 KiB, NUL-ended) of each process this
// one can see, until it answers false; false when /proc cannot be listed. One read a process,
// nothing built: decoders count their user's tasks with it as they start.
bool eachProcessStatus(const std::function<bool(const char* status)>& visit);

// Whether `id` is in use here: a process this one can see has it as any of its user or group ids,
// supplementary groups included, or the name service knows it as a user or a group (a directory's
// user who has no process here yet).
bool idInUse(uint32_t id);

// A user of their own for a root server's decoders: an id of the range, mapped as a user and as a
// group by this namespace and not in use (idInUse: a directory service's id mapping may reach into
// the range); none where the namespace maps none of the range (a container's), or none such is found.
std::optional<uint32_t> chooseDecoderUser();

}  // namespace messagesd

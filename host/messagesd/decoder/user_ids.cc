#include "decoder/user_ids.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "platform/descriptors.h"

namespace messagesd {
namespace {

// Whether the ids on the /proc/<pid>/status line that starts with `field` ("\nUid:", "\nGid:" or
// "\nGroups:", the supplementary groups) hold `id`.
bool lineHas(const char* text, const char* field, uint32_t id) {
  const char* at = std::strstr(text, field);
  if (at == nullptr) return false;
  at += std::strlen(field);
  for (;;) {
    while (*at == ' ' || *at == '\t') ++at;
    if (*at < '0' || *at > '9') return false;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(at, &end, 10);
    if (value == id) return true;
    at = end;
  }
}

// Whether the name service knows `id` as a user or a group: a directory's user who has no process
// here yet, or its group.
bool namedByNameService(uint32_t id) {
  std::vector<char> buffer(16384);
  passwd user{};
  passwd* foundUser = nullptr;
  group grp{};
  group* foundGroup = nullptr;
  const int userError = ::getpwuid_r(id, &user, buffer.data(), buffer.size(), &foundUser);
  if (userError == ERANGE || foundUser != nullptr) return true;  // a name too long to read is still a name
  const int groupError = ::getgrgid_r(id, &grp, buffer.data(), buffer.size(), &foundGroup);
  return groupError == ERANGE || foundGroup != nullptr;
}

}  // namespace

std::vector<IdRange> idMap(const std::string& file) {
  std::vector<IdRange> map;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    IdRange r{};
    if (fields >> r.inside >> r.outside >> r.count) map.push_back(r);
  }
  return map;
}

std::optional<uint64_t> outsideOf(const std::vector<IdRange>& map, uint64_t id) {
  for (const IdRange& r : map) {
    if (id >= r.inside && id - r.inside < r.count) return r.outside + (id - r.inside);
  }
  return std::nullopt;
}

bool eachProcessStatus(const std::function<bool(const char* status)>& visit) {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  for (const dirent* entry; (entry = ::readdir(proc.get())) != nullptr;) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char path[sizeof entry->d_name + 8];
    std::snprintf(path, sizeof path, "%s/status", entry->d_name);
    const UniqueFd status(::openat(::dirfd(proc.get()), path, O_RDONLY | O_CLOEXEC));
    char text[4096];
    const ssize_t n = status ? ::read(status.get(), text, sizeof text - 1) : -1;
    if (n <= 0) continue;
    text[n] = '\0';
    if (!visit(text)) break;
  }
  return true;
}

bool idInUse(uint32_t id) {
  bool found = false;
  const bool listed = eachProcessStatus([&](const char* status) {
    found = lineHas(status, "\nUid:", id) || lineHas(status, "\nGid:", id) || lineHas(status, "\nGroups:", id);
    return !found;
  });
  return found || !listed || namedByNameService(id);  // nothing could be told: taken
}

std::optional<uint32_t> chooseDecoderUser() {
  const std::vector<IdRange> users = idMap("/proc/self/uid_map"), groups = idMap("/proc/self/gid_map");
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::uniform_int_distribution<uint32_t> pick(kFirstDecoderUser, kLastDecoderUser);
  // A quarter of a billion ids and a few servers: a taken one is met again hardly ever.
  for (int tries = 0; tries < 16; ++tries) {
    const uint32_t id = pick(random);
    if (!outsideOf(users, id) || !outsideOf(groups, id)) return std::nullopt;  // the namespace maps no such id
    if (!idInUse(id)) return id;
  }
  return std::nullopt;
}

}  // namespace messagesd

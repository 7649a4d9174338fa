#include "decoder/user_ids.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

// The ids on a /proc/<pid>/status line that starts with `field` ("\nUid:" or "\nGid:").
bool lineHas(const char* text, const char* field, uint32_t id) {
  const char* at = std::strstr(text, field);
  if (at == nullptr) return false;
  at += std::strlen(field);
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(at, &end, 10);
    if (end == at) return false;
    if (value == id) return true;
    at = end;
  }
  return false;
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

bool anyProcessHas(uint32_t id) {
  bool found = false;
  const bool listed = eachProcessStatus([&](const char* status) {
    found = lineHas(status, "\nUid:", id) || lineHas(status, "\nGid:", id);
    return !found;
  });
  return found || !listed;  // nothing could be told: taken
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
    if (!anyProcessHas(id)) return id;
  }
  return std::nullopt;
}

}  // namespace messagesd

#include "tests/support/processes.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace messagesd::testing {

std::vector<pid_t> programsBelow(pid_t parent, const std::string& program) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      if (!error && exe.filename() == program) found.push_back(pid);
      const std::vector<pid_t> below = programsBelow(pid, program);
      found.insert(found.end(), below.begin(), below.end());
    }
  }
  return found;
}

std::vector<pid_t> threadsNamed(const std::string& name) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) found.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return found;
}

std::vector<pid_t> decodersBelow(pid_t parent, const std::string& program) {
  const std::vector<pid_t> all = programsBelow(parent, program);
  std::vector<pid_t> decoders;
  for (pid_t pid : all) {
    const std::optional<Lineage> lineage = lineageOf(pid);
    if (lineage && std::find(all.begin(), all.end(), lineage->parent) != all.end()) decoders.push_back(pid);
  }
  return decoders;
}

std::optional<Lineage> lineageOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold anything: the fields start after its last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  Lineage l;
  if (!(fields >> state >> l.parent >> l.group >> l.session)) return std::nullopt;
  return l;
}

std::optional<Credentials> credentialsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Credentials c;
  bool seen = false;
  const auto ids = [](const std::string& rest) {
    std::istringstream words(rest);
    std::vector<uint64_t> out;
    for (uint64_t id; words >> id;) out.push_back(id);
    return out;
  };
  const auto hex = [](const std::string& rest) { return std::stoull(rest, nullptr, 16); };
  for (std::string line; std::getline(status, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon), rest = line.substr(colon + 1);
    seen = true;
    if (key == "Uid") c.uids = ids(rest);
    if (key == "Gid") c.gids = ids(rest);
    if (key == "Groups") c.groups = ids(rest);
    if (key == "CapInh") c.inheritable = hex(rest);
    if (key == "CapPrm") c.permitted = hex(rest);
    if (key == "CapEff") c.effective = hex(rest);
    if (key == "CapBnd") c.bounding = hex(rest);
    if (key == "CapAmb") c.ambient = hex(rest);
  }
  if (!seen) return std::nullopt;
  return c;
}

bool holdsCapability(int capability) {
  const std::optional<Credentials> self = credentialsOf(::getpid());
  return self && (self->effective & (uint64_t{1} << capability)) != 0;
}

std::string autogroupOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/autogroup");
  std::string group;
  file >> group;
  return group;
}

}  // namespace messagesd::testing

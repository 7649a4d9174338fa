#include "tests/support/cpu_groups.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "decoder/decoder_process.h"
#include "tests/support/patience.h"

namespace messagesd::testing {
namespace {

// A mount of a cgroup hierarchy: where it is mounted, and which of its groups is its root.
struct Hierarchy {
  std::string mountPoint;
  std::string root;
};

// The mount of the cgroup v1 hierarchy that holds the cpu controller (`v2` false), or of the v2
// hierarchy (`v2` true); none when there is none.
std::optional<Hierarchy> hierarchy(bool v2) {
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, field;
    fields >> id >> parent >> device >> root >> point >> options;
    while (fields >> field && field != "-") {
    }
    std::string type, source, super;
    fields >> type >> source >> super;
    if (v2 && type == "cgroup2") return Hierarchy{point, root};
    if (!v2 && type == "cgroup" && ("," + super + ",").find(",cpu,") != std::string::npos) return Hierarchy{point, root};
  }
  return std::nullopt;
}

// This process's group in the v1 hierarchy whose controllers include cpu (`v2` false), or in the
// v2 hierarchy; none when it is in neither.
std::optional<std::string> ownGroup(bool v2) {
  std::ifstream file("/proc/self/cgroup");
  for (std::string line; std::getline(file, line);) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (v2 && line.substr(0, first) == "0" && controllers.empty()) return path;
    if (!v2 && ("," + controllers + ",").find(",cpu,") != std::string::npos) return path;
  }
  return std::nullopt;
}

// Where a group of the hierarchy lies in the file system.
std::string folderOf(const Hierarchy& h, const std::string& group) {
  std::string relative = group;
  if (h.root != "/" && relative.starts_with(h.root)) relative = relative.substr(h.root.size());
  return h.mountPoint + (relative == "/" ? "" : relative);
}

std::string text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeText(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
  out.flush();
  return static_cast<bool>(out);
}

bool listsCpu(const std::string& controllers) {
  std::istringstream words(controllers);
  for (std::string word; words >> word;) {
    if (word == "cpu") return true;
  }
  return false;
}

std::atomic<int> made{0};

}  // namespace

std::unique_ptr<CpuGroup> CpuGroup::make(std::string& why) {
  std::string parent;
  if (const std::optional<Hierarchy> v1 = hierarchy(false)) {
    const std::optional<std::string> group = ownGroup(false);
    if (!group) {
      why = "this process is in no group of the cpu controller's hierarchy";
      return nullptr;
    }
    parent = folderOf(*v1, *group);
  } else if (const std::optional<Hierarchy> v2 = hierarchy(true)) {
    const std::optional<std::string> group = ownGroup(true);
    if (!group) {
      why = "this process is in no group of the cgroup hierarchy";
      return nullptr;
    }
    parent = folderOf(*v2, *group);
    if (!listsCpu(text(parent + "/cgroup.controllers"))) {
      why = "the cpu controller is not handed down to " + parent;
      return nullptr;
    }
    // A group with processes of its own hands no controller down (but the root).
    if (!listsCpu(text(parent + "/cgroup.subtree_control")) && !writeText(parent + "/cgroup.subtree_control", "+cpu")) {
      why = "the cpu controller cannot be handed down from " + parent + " (it holds processes of its own)";
      return nullptr;
    }
  } else {
    why = "no cgroup hierarchy is mounted";
    return nullptr;
  }
  const std::string path =
      parent + "/zelk-cpu-" + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1));
  if (::mkdir(path.c_str(), 0755) != 0) {
    why = "cannot make " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<CpuGroup>(new CpuGroup(parent, path));
}

CpuGroup::~CpuGroup() {
  waitUntil([&] {
    std::istringstream procs(text(joinFile()));
    bool empty = true;
    for (pid_t pid; procs >> pid;) {
      ::kill(pid, SIGKILL);
      empty = false;
    }
    return empty && ::rmdir(path_.c_str()) == 0;
  });
}

bool CpuGroup::add(pid_t pid) const { return writeText(joinFile(), std::to_string(pid)); }

bool CpuGroup::leave(pid_t pid) const { return writeText(parent_ + "/cgroup.procs", std::to_string(pid)); }

std::string autogroupsUnavailable() {
  const std::string enabled = text("/proc/sys/kernel/sched_autogroup_enabled");
  if (enabled.empty()) return "this kernel keeps no autogroups";
  if (enabled[0] != '1') return "the kernel's autogroups are off (sched_autogroup_enabled is 0)";
  if (const std::optional<Hierarchy> v1 = hierarchy(false)) {
    const std::optional<std::string> group = ownGroup(false);
    if (group && *group != "/") return "this process is in the cpu control group " + *group + ", where autogroups do not apply";
    return {};
  }
  if (const std::optional<Hierarchy> v2 = hierarchy(true)) {
    // In the root's cpu group unless a group on the way down has the controller.
    std::filesystem::path group = ownGroup(true).value_or("/");
    for (; group != group.root_path() && !group.empty(); group = group.parent_path()) {
      if (listsCpu(text(folderOf(*v2, group.string()) + "/cgroup.controllers")))
        return "this process is in the cpu control group " + group.string() + ", where autogroups do not apply";
    }
  }
  return {};
}

std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::string cpuList(const std::vector<int>& cpus) {
  std::string list;
  for (int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  return list;
}

BusyLoops::BusyLoops(const Options& options) {
  for (int i = 0; i < options.count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close_range(3, ~0U, 0);  // no pipe of the caller's is held open by it
      if (options.ownSessions) ::setsid();
      for (std::atomic<uint64_t> spins{0};; spins.fetch_add(1, std::memory_order_relaxed)) {
      }
    }
    if (pid < 0) continue;
    // Placed from here: the child of a process with threads does no more than it must.
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t k = 0; k < options.cpus.size(); ++k) {
      if (!options.onePerCpu || k == static_cast<size_t>(i) % options.cpus.size()) CPU_SET(options.cpus[k], &set);
    }
    if (!options.cpus.empty()) ::sched_setaffinity(pid, sizeof set, &set);
    if (options.group && !options.group->add(pid)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      continue;
    }
    pids_.push_back(pid);
  }
}

BusyLoops::~BusyLoops() {
  for (pid_t pid : pids_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

double BusyLoops::cpuSeconds() const {
  double total = 0;
  for (pid_t pid : pids_) total += processCpuSeconds(pid).value_or(0);
  return total;
}

}  // namespace messagesd::testing

// The two ways the kernel groups processes when it shares the CPU out, made for a test or a
// bench: a cpu control group of its own, in which every process counts alike (as where the
// kernel's session grouping is off, or a service shares a group with the user's jobs); and the
// kernel's autogroups, where each session is one group and weighs as one. Each says why it cannot
// be had here. And busy processes that stand for the user's own work.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace messagesd::testing {

class CpuGroup {
 public:
  // A cpu control group of its own below this process's (cgroup v1's cpu controller, or v2 where
  // this process's group may hand the controller down); none, with `why`, where none can be made
  // (no controller mounted, no right to make a group).
  static std::unique_ptr<CpuGroup> make(std::string& why);
  // Ends every process still in it and removes it.
  ~CpuGroup();
  CpuGroup(const CpuGroup&) = delete;
  CpuGroup& operator=(const CpuGroup&) = delete;

  // Moves a process (every thread of it) into the group; its children are born in it.
  bool add(pid_t pid) const;
  // Moves it back to the group this one was made in.
  bool leave(pid_t pid) const;
  // The file a process writes its id to to join (a shell's `echo $$ > <file>`).
  std::string joinFile() const { return path_ + "/cgroup.procs"; }

 private:
  CpuGroup(std::string parent, std::string path) : parent_(std::move(parent)), path_(std::move(path)) {}
  std::string parent_;
  std::string path_;
};

// Why the kernel's autogroups do not share the CPU out for this process's children here: they
// are off, or this process is in a cpu control group other than the root, where they do not
// apply. Empty when they do.
std::string autogroupsUnavailable();

// The CPUs this process may run on.
std::vector<int> allowedCpus();
// "0,1": a list for taskset.
std::string cpuList(const std::vector<int>& cpus);

// Processes that do nothing but use the CPU, at the ordinary priority, until the object goes.
class BusyLoops {
 public:
  struct Options {
    int count = 1;
    // Where they run: each on all of them, or each on one, in turn.
    std::vector<int> cpus;
    bool onePerCpu = false;
    // Each in a session of its own, as a program in a terminal of its own is.
    bool ownSessions = false;
    // The control group they join, if any.
    const CpuGroup* group = nullptr;
  };
  explicit BusyLoops(const Options& options);
  ~BusyLoops();
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  const std::vector<pid_t>& pids() const { return pids_; }
  // The CPU seconds they have used, together.
  double cpuSeconds() const;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace messagesd::testing

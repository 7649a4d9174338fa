#include "decoder/confinement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/child_process.h"
#include "base/sanitizers.h"
#include "decoder/decoder_run.h"
#include "decoder/landlock.h"
#include "decoder/readable_paths.h"
#include "decoder/user_ids.h"

namespace messagesd {
namespace {

// What the libraries read from the environment to size themselves: one malloc arena and few
// worker threads keep the memory limit meaningful, and the pool times two threads keeps decoding
// from taking every CPU. Huge pages where the kernel gives them on request: a photo's buffers are
// faulted in a few hundred times, not tens of thousands.
const std::vector<std::string> kDecoderEnvironment = {"MALLOC_ARENA_MAX=1", "VIPS_CONCURRENCY=2",
                                                       "OMP_NUM_THREADS=1", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"};
// A sanitizer build's decoder also follows the run's sanitizer options.
constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

}  // namespace

namespace {

// The user a server's decoders become: one of their own for a root server.
std::optional<uid_t> decoderUser() {
  if (::geteuid() != 0) return std::nullopt;
  return chooseDecoderUser();
}

}  // namespace

Confinement Confinement::filterOnly(std::string why) {
  return Confinement(Kind::filter, {}, std::move(why), decoderUser());
}

Confinement Confinement::landlockOnly(std::string why) {
  return Confinement(Kind::landlock, {}, std::move(why), decoderUser());
}

const char* Confinement::name() const {
  switch (kind_) {
    case Kind::namespaces: return "namespaces";
    case Kind::landlock: return "landlock";
    case Kind::filter: break;
  }
  return "filter";
}

namespace {

// What a process may read of its user's other processes (`whose`), as the kernel is set now: what
// ptrace's read mode allows (environment, open files and pipes) is Yama's to leave alone; memory
// needs attach mode, which Yama's ptrace_scope restricts.
std::string otherProcessesReach(const std::string& whose) {
  std::ifstream file("/proc/sys/kernel/yama/ptrace_scope");
  int scope = -1;
  file >> scope;
  std::string memory;
  if (!file) {
    memory = "and their memory (the kernel has no Yama)";
  } else if (scope == 0) {
    memory = "and their memory (Yama's ptrace_scope is 0)";
  } else if (scope == 1) {
    memory = "and the memory of those that let any process trace them (Yama's ptrace_scope is 1)";
  } else {
    memory = "but not their memory (Yama's ptrace_scope is " + std::to_string(scope) + ")";
  }
  return "the environment, open files and pipes of " + whose + " other processes, " + memory;
}

}  // namespace

std::string Confinement::whoRootsDecodersAre() const {
  if (user_) return "they run as user " + std::to_string(*user_) + ", a user of their own";
  const std::optional<uint64_t> outside = outsideOf(idMap("/proc/self/uid_map"), 0);
  if (outside && *outside != 0)
    return "they run as this user namespace's root, user " + std::to_string(*outside) +
           " outside it, without capability";
  return "none starts: this user namespace maps no user of their own (" + std::to_string(kFirstDecoderUser) +
         " to " + std::to_string(kLastDecoderUser) + ")";
}

std::string Confinement::logLine() const {
  const bool root = ::geteuid() == 0;
  const std::string who = root ? "; " + whoRootsDecodersAre() : "";
  switch (kind_) {
    case Kind::namespaces: return "decoders confined by namespaces and their filter" + who;
    case Kind::landlock: return "decoders confined by Landlock and their filter (" + why_ + ")" + who;
    case Kind::filter: break;
  }
  const std::string head =
      "decoders confined by their filter alone (" + why_ + "): a decoder taken over by what it reads ";
  // A root server's decoders are a user of their own (privileges.h), whose processes are the
  // server's decoders alone: root's files and terminals are not theirs, nor anyone's processes.
  if (root && user_)
    return head + "runs as a user of its own (" + std::to_string(*user_) +
           "), which no other process runs as, and can read what every user may";
  const std::string user = head + "can read the user's files, a terminal's pending input, " +
                           otherProcessesReach("the user's");
  return user + who;
}

// Without namespaces: Landlock where the kernel offers it.
Confinement Confinement::withoutNamespaces(const std::string& why, std::optional<uid_t> user) {
  if (landlockAbi() > 0) return Confinement(Kind::landlock, {}, why, user);
  return Confinement(Kind::filter, {}, why + "; the kernel offers no Landlock", user);
}

Confinement Confinement::detect(const std::string& checker, const std::string& tool) {
  const std::optional<uid_t> user = decoderUser();
  if (::access(tool.c_str(), X_OK) != 0) return withoutNamespaces(tool + " is not installed", user);
  // What a zygote and its decoders do inside, tried by a decoder program as their user: a root
  // server's decoders are a user of their own, who must be let make user namespaces.
  Confinement probe(Kind::namespaces, tool, {}, user);
  const std::vector<std::string> command = probe.sandboxed(checker, {kCheckNamespaces, probe.userArgument()});
  try {
    const ChildResult r = runChild(tool, std::vector<std::string>(command.begin() + 1, command.end()),
                                   ChildOptions{.deadline = std::chrono::seconds(10)});
    if (!r.timedOut && !r.signaled && r.status == 0) return probe;
    std::string why = r.err.substr(0, r.err.find('\n'));
    if (why.empty()) why = r.timedOut ? "timed out" : "exited with status " + std::to_string(r.status);
    return withoutNamespaces(tool + ": " + why, user);
  } catch (const std::exception& e) {
    return withoutNamespaces(tool + ": " + e.what(), user);
  }
}

std::vector<std::string> Confinement::sandboxArguments() const {
  // Run by root, bubblewrap would make a user namespace in which the zygote stayed root as the
  // machine sees it, with no other user to become: it makes the other namespaces with root's own
  // privilege instead, and the zygote leaves root inside (privileges.h).
  std::vector<std::string> a;
  if (::geteuid() == 0) {
    a = {"--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts", "--unshare-cgroup-try"};
  } else {
    a = {"--unshare-all"};
  }
  a.insert(a.end(), {"--die-with-parent", "--new-session", "--clearenv"});
  for (const std::string& setting : environment()) {
    const size_t eq = setting.find('=');
    a.insert(a.end(), {"--setenv", setting.substr(0, eq), setting.substr(eq + 1)});
  }
  a.insert(a.end(), {"--ro-bind", readable::kSystem, readable::kSystem});
  std::error_code error;
  for (const char* top : readable::kTopLevel) {
    const std::filesystem::path link = std::filesystem::read_symlink(top, error);
    if (!error) {
      a.insert(a.end(), {"--symlink", link.string(), top});
    } else if (std::filesystem::is_directory(top, error)) {
      a.insert(a.end(), {"--ro-bind", top, top});
    }
  }
  for (const char* path : readable::kOther) a.insert(a.end(), {"--ro-bind-try", path, path});
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--chdir", "/"});
  return a;
}

std::string Confinement::userArgument() const { return user_ ? std::to_string(*user_) : "-"; }

std::vector<std::string> Confinement::sandboxed(const std::string& program,
                                                const std::vector<std::string>& args) const {
  // The program itself, by its real path: a link to it would lead nowhere inside.
  std::error_code error;
  std::string real = std::filesystem::canonical(program, error).string();
  if (error) real = program;
  std::vector<std::string> c = {tool_};
  const std::vector<std::string> sandbox = sandboxArguments();
  c.insert(c.end(), sandbox.begin(), sandbox.end());
  c.insert(c.end(), {"--ro-bind", real, real, "--", real});
  c.insert(c.end(), args.begin(), args.end());
  return c;
}

std::vector<std::string> Confinement::command(const std::string& program, pid_t server) const {
  if (kind_ != Kind::namespaces) return {program, std::to_string(server), name(), userArgument()};
  return sandboxed(program, {"1", name(), userArgument()});
}

std::vector<std::string> Confinement::environment() {
  std::vector<std::string> env = kDecoderEnvironment;
  if (kSanitized) {
    for (const char* name : kSanitizerOptions) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
  }
  return env;
}

}  // namespace messagesd

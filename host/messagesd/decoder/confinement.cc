#include "decoder/confinement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/child_process.h"
#include "base/sanitizers.h"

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

// Top-level folders a merged /usr turns into links; each is recreated as it is here.
constexpr const char* kTopLevel[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// What decoding reads outside /usr, each bound read-only when it is there: the loader's cache and
// the links some libraries are reached through, font configuration and its cache, the time zone,
// the image library's policy, the CPU and memory layout thread pools size themselves by, and the
// huge page size the C library's allocator asks for.
constexpr const char* kReadOnly[] = {
    "/etc/ld.so.cache",        "/etc/alternatives",       "/etc/fonts",
    "/etc/localtime",          "/etc/ImageMagick-6",      "/var/cache/fontconfig",
    "/sys/devices/system/cpu", "/sys/devices/system/node", "/sys/kernel/mm/transparent_hugepage",
};

}  // namespace

Confinement Confinement::filterOnly(std::string why) { return Confinement(Kind::filter, {}, std::move(why)); }

Confinement Confinement::detect(const std::string& tool) {
  if (::access(tool.c_str(), X_OK) != 0) return filterOnly(tool + " is not installed");
  Confinement probe(Kind::namespaces, tool, {});
  std::vector<std::string> args = probe.sandboxArguments();
  args.push_back("--");
  args.push_back("/usr/bin/true");
  try {
    const ChildResult r = runChild(tool, args, ChildOptions{.deadline = std::chrono::seconds(10)});
    if (!r.timedOut && !r.signaled && r.status == 0) return probe;
    std::string why = r.err.substr(0, r.err.find('\n'));
    if (why.empty()) why = r.timedOut ? "timed out" : "exited with status " + std::to_string(r.status);
    return filterOnly(tool + ": " + why);
  } catch (const std::exception& e) {
    return filterOnly(tool + ": " + e.what());
  }
}

std::vector<std::string> Confinement::sandboxArguments() const {
  std::vector<std::string> a = {"--unshare-all", "--die-with-parent", "--new-session", "--clearenv"};
  for (const std::string& setting : environment()) {
    const size_t eq = setting.find('=');
    a.insert(a.end(), {"--setenv", setting.substr(0, eq), setting.substr(eq + 1)});
  }
  a.insert(a.end(), {"--ro-bind", "/usr", "/usr"});
  std::error_code error;
  for (const char* top : kTopLevel) {
    const std::filesystem::path link = std::filesystem::read_symlink(top, error);
    if (!error) {
      a.insert(a.end(), {"--symlink", link.string(), top});
    } else if (std::filesystem::is_directory(top, error)) {
      a.insert(a.end(), {"--ro-bind", top, top});
    }
  }
  for (const char* path : kReadOnly) a.insert(a.end(), {"--ro-bind-try", path, path});
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--chdir", "/"});
  return a;
}

std::vector<std::string> Confinement::command(const std::string& program, pid_t server) const {
  if (kind_ == Kind::filter) return {program, std::to_string(server)};
  // The program itself, by its real path: a link to it would lead nowhere inside.
  std::error_code error;
  std::string real = std::filesystem::canonical(program, error).string();
  if (error) real = program;
  std::vector<std::string> c = {tool_};
  const std::vector<std::string> args = sandboxArguments();
  c.insert(c.end(), args.begin(), args.end());
  c.insert(c.end(), {"--ro-bind", real, real, "--", real, "1"});
  return c;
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

// Confinement: how a decoder process is started, around the limits and the filter it enters
// itself (sandbox.h). Where the kernel lets this user make namespaces, decoders run under
// bubblewrap in user, PID, network, IPC and UTS namespaces of their own and a mount namespace that
// holds, read-only, only what decoding reads (readable_paths.h): the system's programs and
// libraries (/usr), the loader's cache, fontconfig and fonts, the decoder program. No home folder,
// no /tmp; when the first process of its PID namespace ends, everything in it ends. The zygote
// forks each decoder into namespaces of its own besides (sandbox.h), where /proc shows it alone.
// Where namespaces cannot be made (a container that refuses them) but the kernel offers Landlock,
// each decoder holds itself with Landlock to reading that same set (and its own /proc entry): the
// user's files, /tmp, other processes' /proc and terminals are out of its reach.
// Where neither can be had, it runs under its filter alone, and may read whatever a process of the
// user may: the user's files, a terminal's pending input, the environment, open files and pipes
// of the user's other processes (their memory too, unless Yama's ptrace_scope keeps it), though
// not the server's, which is not dumpable. Either way its zygote starts in a session of its own,
// with no controlling terminal, which its decoders share, and with only the environment decoding
// needs. A server run as root has zygotes and decoders of a user of their own, chosen as the
// confinement is (user_ids.h): what they may read is what every user may. In namespaces, bubblewrap
// then makes no user namespace (it would keep the zygote root): root's own privilege makes the
// others, and the decoders, of their own user, make their user namespaces as an ordinary user's
// do. Where the server's user namespace maps no such user, its decoders run as who the server is,
// without capability, if that root is an ordinary user to the namespace's parent (`unshare -r`);
// the machine's root has no decoder program then.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace messagesd {

class Confinement {
 public:
  enum class Kind { namespaces, landlock, filter };

  // Where Debian installs bubblewrap.
  static constexpr const char* kSandboxTool = "/usr/bin/bwrap";

  // Namespaces when `tool` makes them here, and `checker` (a decoder program) can make its
  // decoders' inside them, as the decoders' user (both are run once to find out); else Landlock
  // where the kernel offers it, else the filter alone; with the reason namespaces are not used.
  static Confinement detect(const std::string& checker, const std::string& tool = kSandboxTool);
  // Landlock without namespaces, for the reason given.
  static Confinement landlockOnly(std::string why);
  // The filter alone, for the reason given.
  static Confinement filterOnly(std::string why);

  Kind kind() const { return kind_; }
  // "namespaces", "landlock" or "filter", as status reports it and the decoder's command line
  // tells it.
  const char* name() const;
  // Why namespaces are not used (and, under the filter alone, why Landlock is not); empty when
  // they are.
  const std::string& why() const { return why_; }
  // The user a root server's decoders become; none for a server of any other user, and for a root
  // server whose namespace maps no user of their own.
  const std::optional<uid_t>& user() const { return user_; }
  // The line the server logs once about it: under the filter alone, with what a decoder taken
  // over could read (as Yama's ptrace_scope is now, and as who), and for a root server who its
  // decoders are.
  std::string logLine() const;

  // The command line that starts `program` for `server`: the program, its parent (the server
  // outside namespaces, the namespace's first process (1) inside them), the confinement's name and
  // the decoders' user ("-" for none).
  std::vector<std::string> command(const std::string& program, pid_t server) const;
  // The whole environment a decoder gets.
  static std::vector<std::string> environment();

 private:
  Confinement(Kind kind, std::string tool, std::string why, std::optional<uid_t> user)
      : kind_(kind), tool_(std::move(tool)), why_(std::move(why)), user_(user) {}
  static Confinement withoutNamespaces(const std::string& why, std::optional<uid_t> user);
  std::vector<std::string> sandboxArguments() const;
  // `program` with `args`, as the sandbox runs it.
  std::vector<std::string> sandboxed(const std::string& program, const std::vector<std::string>& args) const;
  std::string userArgument() const;
  // Who the decoders of a root server are, as the log line ends.
  std::string whoRootsDecodersAre() const;

  Kind kind_;
  std::string tool_;
  std::string why_;
  std::optional<uid_t> user_;
};

}  // namespace messagesd

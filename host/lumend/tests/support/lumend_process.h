// Runs the built lumend program as a child with pipes on its standard input, output and error
// (or a terminal, or /dev/null, on its standard input), collecting what it writes on threads
// so the test can wait for records as they arrive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/record.h"

namespace lumend::testing {

enum class StdinKind { pipe, devNull, terminal };

// Why no pseudo-terminal pair can be opened here (a chroot without /dev/pts, say), or none
// when one can; a test that needs StdinKind::terminal skips with this reason.
std::optional<std::string> terminalUnavailable();

class LumendProcess {
 public:
  // Starts `program` with `args`.
  LumendProcess(std::string program, std::vector<std::string> args, StdinKind stdinKind = StdinKind::pipe);
  ~LumendProcess();  // kills the child if it still runs

  pid_t pid() const { return pid_; }

  // Writes to the child's standard input (the pipe or the terminal).
  void send(const std::string& text);
  // Closes our end of the standard-input pipe.
  void closeStdin();
  void signal(int signo);

  // The exit status as waitpid reports it, or none when the child is still running after
  // `timeout` (then it is left running).
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // Snapshots of everything written so far.
  Bytes out();
  std::string err();

  // Waits until `ready(out, err)` holds; false on timeout or when the child ended without it.
  bool waitFor(const std::function<bool(const Bytes& out, const std::string& err)>& ready,
               std::chrono::milliseconds timeout);

 private:
  void drain(int fd, bool isOut);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<int> status_;
  std::mutex lock_;
  std::condition_variable changed_;
  Bytes out_;
  std::string err_;
  int openStreams_ = 2;
  std::thread outReader_, errReader_;
};

}  // namespace lumend::testing

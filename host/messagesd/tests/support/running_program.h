// RunningProgram runs a program for a test with its standard input, output and error on pipes.
// Output is collected by reader threads, so reads can wait with a time limit and a child that
// writes a lot never blocks. The destructor kills (SIGKILL) and reaps a child still running.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/patience.h"

namespace messagesd::testing {

// Environment changes for a child: a value sets the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class RunningProgram {
 public:
  // Starts argv[0] (a path) with the test's environment plus `env`. Throws std::runtime_error.
  RunningProgram(const std::vector<std::string>& argv, const EnvChanges& env = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }

  void writeStdin(const std::string& bytes);
  void closeStdin();

  // The next complete standard-output line (without "\n"), or none when output ended or
  // `timeout` passed first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = kPatience);

  // Waits for the child's end: its exit code, or 128 + the signal that ended it; none when
  // `timeout` passed first (the child keeps running).
  std::optional<int> wait(std::chrono::milliseconds timeout = kPatience);

  // Everything written so far, after waiting up to `timeout` for the stream's end (other holders
  // of the pipe, such as a grandchild, may keep it open).
  std::string stdoutText(std::chrono::milliseconds timeout = kPatience);
  std::string stderrText(std::chrono::milliseconds timeout = kPatience);

  // Waits until standard error contains `text`; true when it did within `timeout`.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout = kPatience);

 private:
  struct Stream {
    std::mutex lock;
    std::condition_variable changed;
    std::string data;
    size_t consumed = 0;  // bytes already handed out by readLine
    bool ended = false;
    std::atomic<bool> stop{false};
    std::thread reader;
  };
  static void drain(int fd, Stream* stream);
  std::string collected(Stream& s, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  std::unique_ptr<Stream> out_ = std::make_unique<Stream>();
  std::unique_ptr<Stream> err_ = std::make_unique<Stream>();
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with `input` on standard input. A program still running after
// `timeout` is killed and reported with code -1.
RunResult runProgram(const std::vector<std::string>& argv, const EnvChanges& env = {},
                     const std::string& input = "",
                     std::chrono::milliseconds timeout = kPatience);

}  // namespace messagesd::testing

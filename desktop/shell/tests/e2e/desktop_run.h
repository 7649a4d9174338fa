// The real zelk-desktop program for one test: started through env(1) with the environment the
// test gives, its standard error gathered line by line so that a test can await the
// "UI[screen] text" reports of its pages; and a private session bus, so that the single-instance
// rule of one test never meets the program of another.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace zelk::testing {

// The lines a descriptor yields, gathered by a thread until the end of the stream or `finish`.
class LineCollector {
 public:
  explicit LineCollector(int fd);  // takes ownership of `fd`; -1 gives an ended, empty stream
  ~LineCollector();
  LineCollector(const LineCollector&) = delete;
  LineCollector& operator=(const LineCollector&) = delete;

  // The first line (complete or not yet ended) that `match` accepts, waiting up to `limit`.
  std::optional<std::string> await(const std::function<bool(const std::string&)>& match,
                                   std::chrono::milliseconds limit) const;
  std::vector<std::string> lines() const;
  // Waits up to `limit` for the end of the stream, then stops reading.
  void finish(std::chrono::milliseconds limit);

 private:
  void read() noexcept;

  int fd_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool ended_ = false, stop_ = false;
  std::thread thread_;
};

// A dbus-daemon of our own; DBUS_SESSION_BUS_ADDRESS=address() reaches it.
class PrivateBus {
 public:
  PrivateBus();  // throws std::runtime_error when the daemon does not start
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::optional<Child> daemon_;
  std::string address_;
};

// One run of a program; ended with SIGTERM (SIGKILL when that is ignored) and reaped when the
// object dies, unless it has ended by itself.
class ProgramRun {
 public:
  // `environment`: NAME=VALUE to set, or NAME alone to remove; the rest is inherited.
  ProgramRun(const std::string& program, const std::vector<std::string>& environment,
             const std::vector<std::string>& args);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool started() const { return child_.has_value(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const std::string& startError() const { return startError_; }
  const LineCollector& errors() const { return *errors_; }
  // The exit status (-1 after a signal) once the program has ended, waiting up to `limit`.
  std::optional<int> awaitExit(std::chrono::milliseconds limit);
  // Ends the program unless it has ended, reaps it and stops gathering its output.
  void end();
  // Everything the program wrote on standard error so far, for failure messages.
  std::string errorText() const;

 private:
  std::optional<Child> child_;
  std::string startError_;
  std::optional<int> status_;
  std::unique_ptr<LineCollector> errors_;
};

}  // namespace zelk::testing

// Control of the host's per-user agent through the user's service manager (`systemctl --user`):
// restart it, and read how often the manager has restarted it. An agent is named as a target
// "gui/<uid>/<label>" or by its label; its unit is "<label>.service". The program and the time a
// restart is given are injectable so that tests run a fake that records its arguments or never
// answers.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/process.h"

namespace zelk {

class ServiceControl {
 public:
  static constexpr const char* kSystemProgram = "/usr/bin/systemctl";
  // How long a restart may take: generous for the host's services to stop and start again. A
  // manager that has not answered by then is not waited for any longer.
  static constexpr std::chrono::seconds kRestartLimit{30};

  // The program that default-constructed instances run (the system's, unless changed).
  static void setDefaultProgram(std::string program);
  static std::string defaultProgram();

  ServiceControl();
  explicit ServiceControl(std::string program, std::chrono::milliseconds restartLimit = kRestartLimit)
      : program_(std::move(program)), restartLimit_(restartLimit) {}

  // Restarts the agent of `target` and waits for the manager's answer, at most restartLimit();
  // standard streams are inherited. `started` false with the system's error text when the program
  // cannot start; `overran` when it had not answered within the limit, and was ended (the restart
  // it asked for is left to the manager); otherwise its exit status (-1 when a signal ended it).
  LimitedRun restart(const std::string& target) const;
  std::chrono::milliseconds restartLimit() const { return restartLimit_; }

  // The agent's restart count (NRestarts); none when the program cannot start, fails, or does not
  // print a number.
  std::optional<unsigned> runCount(const std::string& label) const;

  // "<label>.service" for a label or for the last part of a "gui/<uid>/<label>" target.
  static std::string unitOf(const std::string& target);

 private:
  std::string program_;
  std::chrono::milliseconds restartLimit_ = kRestartLimit;
};

}  // namespace zelk

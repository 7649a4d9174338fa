// Control of the host's per-user agent through the user's service manager (`systemctl --user`):
// restart it, and read how often the manager has restarted it. An agent is named as a target
// "gui/<uid>/<label>" or by its label; its unit is "<label>.service". The program is injectable
// so that tests run a fake that records its arguments.
#pragma once

#include <optional>
#include <string>

#include "platform/process.h"

namespace zelk {

class ServiceControl {
 public:
  static constexpr const char* kSystemProgram = "/usr/bin/systemctl";

  // The program that default-constructed instances run (the system's, unless changed).
  static void setDefaultProgram(std::string program);
  static std::string defaultProgram();

  ServiceControl();
  explicit ServiceControl(std::string program) : program_(std::move(program)) {}

  // Restarts the agent of `target` and waits for the manager's answer; standard streams are
  // inherited. `started` false with the system's error text when the program cannot start;
  // otherwise its exit status (-1 when a signal ended it).
  RunResult restart(const std::string& target) const;

  // The agent's restart count (NRestarts); none when the program cannot start, fails, or does not
  // print a number.
  std::optional<unsigned> runCount(const std::string& label) const;

  // "<label>.service" for a label or for the last part of a "gui/<uid>/<label>" target.
  static std::string unitOf(const std::string& target);

 private:
  std::string program_;
};

}  // namespace zelk

#include "ended_process.h"

#include "platform/process.h"

namespace zelk::testing {

pid_t endedProcessId() {
  std::string error;
  auto child = Child::spawn({{"/bin/true"}, std::nullopt, Stream::Null, Stream::Null, Stream::Null}, &error);
  if (!child) return 0;
  child->wait();
  return child->pid();
}

}  // namespace zelk::testing

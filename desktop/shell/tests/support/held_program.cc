#include "held_program.h"

#include <fstream>

namespace zelk::testing {

HeldProgram::HeldProgram(const ScratchFolder& dir, const std::string& name, int status)
    : log_(dir / (name + ".log")), release_(dir / (name + ".release")) {
  // The loop's own bound only ends a test that never releases it.
  path_ = dir.script(name, "echo started >> '" + log_.string() + "'\n" + "i=0; while [ ! -e '" + release_.string() +
                               "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n" + "echo ended >> '" +
                               log_.string() + "'\nexit " + std::to_string(status) + "\n");
}

HeldProgram::~HeldProgram() { release(); }

std::string HeldProgram::log() const { return readFile(log_); }

void HeldProgram::release() const { std::ofstream(release_, std::ios::app); }

}  // namespace zelk::testing

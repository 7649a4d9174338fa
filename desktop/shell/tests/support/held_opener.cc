#include "held_opener.h"

#include "eventually.h"
#include "platform/opener.h"

namespace zelk::testing {

HeldOpener::HeldOpener(const ScratchFolder& dir) : dir_(dir) {
  const std::string log = (dir / "opener.log").string(), release = (dir / "opener.release").string();
  // The loop's own bound only ends a test that never releases it.
  const auto program = dir.script("xdg-open", "echo started >> '" + log + "'\n" +
                                                  "i=0; while [ ! -e '" + release +
                                                  "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n" +
                                                  "echo ended >> '" + log + "'\nexit 3\n");
  Opener::setDefaultPrograms(program.string(), "/nonexistent/gdbus", kPatience);
}

HeldOpener::~HeldOpener() {
  release();
  Opener::setDefaultPrograms(Opener::kSystemOpener, Opener::kSystemBus);
}

std::string HeldOpener::log() const { return readFile(dir_ / "opener.log"); }

void HeldOpener::release() const { dir_.write("opener.release", ""); }

}  // namespace zelk::testing

#include "held_opener.h"

#include "eventually.h"
#include "platform/opener.h"

namespace zelk::testing {

HeldOpener::HeldOpener(const ScratchFolder& dir) : program_(dir, "xdg-open", 3) {
  Opener::setDefaultPrograms(program_.path().string(), "/nonexistent/gdbus", kPatience);
}

HeldOpener::~HeldOpener() {
  release();
  Opener::setDefaultPrograms(Opener::kSystemOpener, Opener::kSystemBus);
}

}  // namespace zelk::testing

// The system's opener replaced, for one test, by one that stays busy until the test releases it
// and then fails as when no program opens the target (status 3). The default programs are watched
// far longer than any test takes, so only the opener's own end answers whoever waits for it.
#pragma once

#include <string>

#include "held_program.h"
#include "scratch_folder.h"

namespace zelk::testing {

class HeldOpener {
 public:
  // The opener lives in `dir`, which must outlive it; the destructor releases it and puts the
  // system's programs back.
  explicit HeldOpener(const ScratchFolder& dir);
  ~HeldOpener();
  HeldOpener(const HeldOpener&) = delete;
  HeldOpener& operator=(const HeldOpener&) = delete;

  // "started\n" once it runs, "started\nended\n" once it has ended (one run at a time).
  std::string log() const { return program_.log(); }
  void release() const { program_.release(); }

 private:
  HeldProgram program_;
};

}  // namespace zelk::testing

// The user's service manager replaced, for one test, by one that stays busy until the test releases
// it and then answers with success, as `systemctl --user restart` does once the host has stopped.
#pragma once

#include <string>

#include "held_program.h"
#include "scratch_folder.h"

namespace zelk::testing {

class HeldServiceManager {
 public:
  // It lives in `dir`, which must outlive it; the destructor releases it and puts the system's
  // program back.
  explicit HeldServiceManager(const ScratchFolder& dir);
  ~HeldServiceManager();
  HeldServiceManager(const HeldServiceManager&) = delete;
  HeldServiceManager& operator=(const HeldServiceManager&) = delete;

  // "started\n" once it runs, "started\nended\n" once it has ended (one run at a time).
  std::string log() const { return program_.log(); }
  void release() const { program_.release(); }

 private:
  HeldProgram program_;
};

}  // namespace zelk::testing

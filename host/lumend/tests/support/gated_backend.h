// A codec library that waits at a gate before each picture, so that a test can make a
// session fall behind its source for as long as it likes and then let it catch up. Behind
// the gate the real library encodes, so what comes out decodes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/encoder_backend.h"

namespace lumend::testing {

class Gate {
 public:
  void open();
  void close();
  // Blocks while the gate is closed.
  void pass();
  // Pictures that have passed so far.
  int passed();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true;
  int passed_ = 0;
};

// Opens the gate when it goes out of scope, so that no session is left waiting at it.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

// Sessions over the real libraries, each picture waiting at `gate` first.
std::unique_ptr<SessionFactory> gatedSessionFactory(std::shared_ptr<Gate> gate);

}  // namespace lumend::testing

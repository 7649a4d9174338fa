// Copies of in-band frames, kept for re-encodes and for the stripes' unchanged test. A copy
// is never handed out again while anyone holds it, so its bytes stay as they were copied for
// as long as someone looks at them. One that nobody holds any more is kept as a spare (up to
// a few of them) and handed out for a later frame of its size: a steady stream of frames
// takes turns in the same few buffers instead of faulting in fresh pages every frame.
// Safe to use from any thread; a copy may outlive its pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace lumend {

class FrameCopies : public std::enable_shared_from_this<FrameCopies> {
 public:
  struct Copy {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    bool filled = false;  // holds the bytes of an earlier frame (else they are undefined)
  };

  static std::shared_ptr<FrameCopies> make(int spares = 2);
  // A copy of `size` bytes that nobody else holds: a spare when one of that size is kept,
  // else a new one. The other spares of that size stay; those of another size are dropped.
  // Throws std::bad_alloc when memory runs out.
  std::shared_ptr<Copy> take(size_t size);
  // Spares kept now.
  int spares();

 private:
  explicit FrameCopies(int spares) : maxSpares_(spares) {}
  void giveBack(std::unique_ptr<Copy> copy);

  const int maxSpares_;
  std::mutex lock_;
  std::vector<std::unique_ptr<Copy>> spares_;
};

}  // namespace lumend

// TestPattern is the synthetic frame source: a tall white page of fake text lines drawn from a
// fixed seed (or a band of a real screenshot) moved through a phone-sized RGBA frame, either
// scrolling steadily, changing one small block, or cycling through drag, fling and rest.
// The same size always draws the same page, so runs can be compared with each other.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumend {

class TestPattern {
 public:
  enum class Mode { scroll, local, fling };
  // "scroll", "local" or "fling"; none for any other text.
  static std::optional<Mode> modeFromText(std::string_view text);

  struct Cycle {
    double drag = 300;   // ms at full speed
    double fling = 700;  // ms slowing down
    double still = 1500; // ms at rest
  };

  // Draws the page (3 × height rows) and fills the frame from its first row. `width` and
  // `height` must be positive; `local` clips its block to the frame.
  TestPattern(int width, int height, Mode mode);

  void setCycle(Cycle cycle) { cycle_ = cycle; }

  // Makes `rgba` (width × height × 4 bytes) the frame and its rows top ..< bottom the page,
  // which then scrolls within that band while the rest stays still. `top` and `bottom` may be
  // any values: the band is clamped to the frame and holds at least one row.
  void useScreenshot(std::span<const uint8_t> rgba, int64_t top, int64_t bottom);

  // Advances to `nowMs` (monotonic) and answers whether the frame changed.
  bool next(double nowMs);

  // Copies the band's rows of the page, from page row `offsetRows` on (wrapping), into the frame.
  void fill(int64_t offsetRows);

  int width() const { return width_; }
  int height() const { return height_; }
  int pageRows() const { return pageRows_; }
  int scrollTop() const { return scrollTop_; }
  const std::vector<uint8_t>& frame() const { return frame_; }
  const std::vector<uint8_t>& page() const { return page_; }

 private:
  void drawPage();

  Cycle cycle_;
  int64_t offset_ = 0;
  std::optional<double> cycleStart_;
  int width_;
  int height_;
  Mode mode_;
  std::vector<uint8_t> page_;
  int pageRows_;
  int scrollTop_ = 0;
  int scrollRows_;
  std::vector<uint8_t> frame_;
  uint64_t n_ = 0;
};

}  // namespace lumend

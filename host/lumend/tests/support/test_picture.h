// RGBA test pictures: smooth gradients with a bright block, so that an encoded and decoded
// copy can be compared with the source, and a way to change chosen rows only; pictures whose
// rows tell where they came from, and PNG files of them for the page option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/source_frame.h"

namespace lumend::testing {

struct TestPicture {
  int width = 0;
  int height = 0;
  Bytes rgba;

  // `seed` moves the block and shifts the colours.
  TestPicture(int w, int h, int seed);
  // Changes rows [from, to) so that every stripe touching them differs.
  void touchRows(int from, int to, int seed);
  SourceFrame frame(uint64_t ptsUs) const {
    return SourceFrame{rgba.data(), width, height, width * 4, false, ptsUs, false};
  }
};

// Every pixel of row y is (y, y, y, 255), so a row tells where it came from.
std::vector<uint8_t> rowNumbered(int width, int height);

// Writes `rgba`, `width` by `height` pixels, as a PNG file; false when it cannot.
bool writePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba);

}  // namespace lumend::testing

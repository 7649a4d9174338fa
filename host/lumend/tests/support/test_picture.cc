#include "tests/support/test_picture.h"

#include <png.h>

namespace lumend::testing {

TestPicture::TestPicture(int w, int h, int seed)
    : width(w), height(h), rgba(static_cast<size_t>(w) * h * 4) {
  const int blockX = (seed * 7) % (w > 24 ? w - 24 : 1);
  const int blockY = (seed * 5) % (h > 24 ? h - 24 : 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      const bool block = x >= blockX && x < blockX + 24 && y >= blockY && y < blockY + 24;
      p[0] = block ? 235 : static_cast<uint8_t>(40 + x * 160 / w + seed);
      p[1] = block ? 220 : static_cast<uint8_t>(30 + y * 180 / h);
      p[2] = block ? 40 : static_cast<uint8_t>(90 + (x + y) * 100 / (w + h));
      p[3] = 255;
    }
  }
}

void TestPicture::touchRows(int from, int to, int seed) {
  for (int y = from; y < to && y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(p[0] + 17 + seed);
    }
  }
}

std::vector<uint8_t> rowNumbered(int width, int height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4, 255);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = p[1] = p[2] = static_cast<uint8_t>(y);
    }
  }
  return rgba;
}

bool writePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

}  // namespace lumend::testing

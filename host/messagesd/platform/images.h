// Pictures through libvips, standing in for the system's image sources, thumbnails and image
// destinations. An ImageSource reads a file's header and makes thumbnails straight from the
// file (shrink-on-load where the format allows), auto-rotated by the image's orientation. An
// Image is a picture held in memory or produced lazily, which can be encoded as PNG or JPEG
// and scaled. Every libvips failure becomes "none"; nothing here throws. libvips' operation
// cache is off, so a file is never answered from an earlier read of the same name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace messagesd {

class Image {
 public:
  // Opaque 8-bit RGB pixels, `stride` bytes a row.
  static std::optional<Image> fromRGB(int width, int height, const uint8_t* pixels, size_t stride);
  int width() const;
  int height() const;
  bool hasAlpha() const;
  // The picture as PNG (no options) or as JPEG at quality 80; none when it cannot be written.
  std::optional<std::string> encode(bool png) const;
  // An opaque sRGB copy of (width × f, height × f) pixels, each truncated and at least 1.
  std::optional<Image> scaled(double f) const;

  struct Impl;
  explicit Image(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

class ImageSource {
 public:
  // Images larger than this many pixels are refused: they are not decoded at all.
  static constexpr int64_t maxPixels = 200'000'000;

  // None when the file holds no image libvips can read, or one over maxPixels.
  static std::optional<ImageSource> open(const std::string& path);
  // Starts libvips ahead of the first image (open does it when needed); false when it fails.
  static bool prepare();
  // Pixel size as stored (before orientation).
  std::pair<int, int> pixelSize() const { return {width_, height_}; }
  bool hasAlpha() const { return alpha_; }
  // A thumbnail whose longer side is at most maxSide (never enlarged), orientation applied.
  std::optional<Image> thumbnail(int maxSide) const;

 private:
  ImageSource(std::string path, int width, int height, bool alpha)
      : path_(std::move(path)), width_(width), height_(height), alpha_(alpha) {}
  std::string path_;
  int width_;
  int height_;
  bool alpha_;
};

}  // namespace messagesd

// Pictures through libvips, standing in for the system's image sources, thumbnails and image
// destinations. An ImageSource reads a file's header and makes thumbnails straight from the
// file (shrink-on-load where the format allows), auto-rotated by the image's orientation. It
// reads the file through an open descriptor and never opens it, or any other file, by a name:
// libvips is handed the descriptor, not a path. An Image is a picture held in memory or
// produced lazily, which can be encoded as PNG or JPEG and scaled. Every libvips failure
// becomes "none"; nothing here throws. libvips' operation cache is off, so a file is never
// answered from an earlier read.
// Only the raster loaders of ImageFormat ever run: every other loader of libvips (SVG, PDF,
// ImageMagick's and the rest) is blocked for the whole process once libvips starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace messagesd {

// A raster format and the libvips loader that reads it. HEIF covers HEIC and AVIF.
enum class ImageFormat : uint8_t { jpeg, png, gif, heif, webp, tiff };

// A set of raster formats.
class ImageFormats {
 public:
  constexpr ImageFormats() = default;
  static constexpr ImageFormats all() { return ImageFormats(0x3f); }
  // The format a uniform type identifier names; none for a type no loader here reads.
  static ImageFormats named(std::string_view uniformType);
  constexpr ImageFormats with(ImageFormat f) const { return ImageFormats(bits_ | bit(f)); }
  constexpr ImageFormats operator|(ImageFormats o) const { return ImageFormats(bits_ | o.bits_); }
  constexpr bool has(ImageFormat f) const { return (bits_ & bit(f)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool operator==(const ImageFormats&) const = default;
  // The set as bits, and back (bits of no format are dropped), to pass it between processes.
  constexpr uint8_t bits() const { return bits_; }
  static constexpr ImageFormats fromBits(uint8_t bits) { return ImageFormats(bits & all().bits_); }

 private:
  constexpr explicit ImageFormats(uint8_t bits) : bits_(bits) {}
  static constexpr uint8_t bit(ImageFormat f) { return static_cast<uint8_t>(1u << static_cast<unsigned>(f)); }
  uint8_t bits_ = 0;
};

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
  // Images larger than this many pixels are refused: they are not decoded at all. Those whose
  // decoder works a band of rows at a time (a JPEG of one scan, shrunk as it is read; a PNG that
  // is not interlaced) cost little memory up to here.
  static constexpr int64_t maxPixels = 200'000'000;
  // Most bytes a decoder may hold for an image it decodes whole: the canvas of a GIF (on which
  // every frame lies), a HEIF's planes and their interleaved copy, a WebP, an interlaced PNG, a
  // TIFF, the coefficients of a progressive or multi-scan JPEG. It is what a decoder process's
  // 1 GiB of address space leaves beside the process itself (about 235 MiB before its first
  // request, up to 120 MiB more that earlier requests leave mapped) and the 20 to 70 MiB a
  // decode works in. A 48-megapixel 10-bit HEIC photo holds 558 MiB.
  static constexpr int64_t maxDecodeBytes = int64_t{576} << 20;
  // Most scans of a JPEG. libjpeg-turbo decodes each one over the whole image; real progressive
  // files have about ten.
  static constexpr int64_t maxJpegScans = 100;

  // None when the file open at `fd` holds no image of the given formats (by its bytes, whatever
  // its name), or one over the limits above. Only the header is read, and a JPEG's markers. The
  // source keeps a duplicate of the descriptor for its thumbnails: `fd` may be closed at once.
  // The duplicate shares the file's offset, so one source reads at a time.
  static std::optional<ImageSource> open(int fd, ImageFormats formats = ImageFormats::all());
  // The same for the file at `path`, opened here; none when it cannot be opened.
  static std::optional<ImageSource> open(const std::string& path, ImageFormats formats = ImageFormats::all());
  // Starts libvips ahead of the first image (open does it when needed); false when it fails.
  static bool prepare();
  // Pixel size as stored (before orientation).
  std::pair<int, int> pixelSize() const { return {width_, height_}; }
  bool hasAlpha() const { return alpha_; }
  // A thumbnail whose longer side is at most maxSide (never enlarged), orientation applied.
  std::optional<Image> thumbnail(int maxSide) const;

 private:
  struct File;  // the file as libvips reads it
  ImageSource(std::shared_ptr<const File> file, int width, int height, bool alpha)
      : file_(std::move(file)), width_(width), height_(height), alpha_(alpha) {}
  std::shared_ptr<const File> file_;
  int width_;
  int height_;
  bool alpha_;
};

}  // namespace messagesd

// A hand-written protocol-buffer codec for the two emulator messages lumend uses: the
// `ImageFormat` request it writes and the `Image` reply it reads. Decoding never reads past
// its input and gives no partial message on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumend::proto {

enum class ImgFormat : uint64_t { png = 0, rgba8888 = 1, rgb888 = 2 };

struct ImageFormat {
  ImgFormat format = ImgFormat::rgba8888;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t display = 0;
  std::optional<std::string> mmapHandle;  // a file:// URL of the shared frame file
};

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rotation = 0;
  std::vector<uint8_t> image;
  uint32_t seq = 0;
  uint64_t timestampUs = 0;
};

enum class DecodeError {
  truncated,    // input ended inside a value, a varint over 10 bytes, a length past the end
  badWireType,  // wire type 3, 4, 6 or 7
};

// A byte range and a position in it.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool atEnd() const { return pos_ >= bytes_.size(); }
  // The next varint; truncated when the bytes end first or after 10 bytes without an end.
  std::optional<uint64_t> varint();
  // A varint length and that many bytes; truncated when they are not all there.
  std::optional<std::span<const uint8_t>> lengthDelimited();
  // Skips one value of `wireType`; sets `error` and fails on a bad wire type or short input.
  bool skip(uint64_t wireType, DecodeError* error);

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Appends the varint of `value` to `out`.
void varint(std::vector<uint8_t>& out, uint64_t value);

std::vector<uint8_t> encode(const ImageFormat& format);

// The decoded `Image`, or none with `*error` set.
std::optional<Image> decodeImage(std::span<const uint8_t> bytes, DecodeError* error = nullptr);

}  // namespace lumend::proto

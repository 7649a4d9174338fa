#include "platform/page_image.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jpeglib.h>
#include <libyuv/scale_argb.h>
#include <png.h>

#include "platform/regular_file.h"

namespace lumend {
namespace {

// Far beyond any screenshot (16384 × 16384); a header that claims more is refused before
// the decoder allocates or decodes anything of that size.
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

bool plausibleSize(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width * height <= kMaxPixels;
}

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

std::optional<Decoded> decodePng(FILE* file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&image, file)) return std::nullopt;
  if (!plausibleSize(image.width, image.height)) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  Decoded out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpegFail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

void jpegSilence(j_common_ptr, int) {}

// libjpeg reports errors by longjmp: this frame holds no object with a destructor and changes
// no local after setjmp, and the output lives in the caller.
bool readJpeg(FILE* file, Decoded* out) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegFail;
  error.manager.emit_message = jpegSilence;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  if (!plausibleSize(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out->width = static_cast<int>(info.output_width);
  out->height = static_cast<int>(info.output_height);
  out->rgba.resize(static_cast<size_t>(out->width) * out->height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out->rgba.data() + static_cast<size_t>(info.output_scanline) * out->width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

std::optional<Decoded> decodeJpeg(FILE* file) {
  Decoded out;
  if (!readJpeg(file, &out)) return std::nullopt;
  return out;
}

std::optional<Decoded> decode(const std::string& path) {
  File file = openRegularFile(path);
  if (!file) return std::nullopt;
  unsigned char magic[8] = {};
  const size_t got = std::fread(magic, 1, sizeof magic, file.get());
  std::rewind(file.get());
  if (got == sizeof magic && png_sig_cmp(magic, 0, sizeof magic) == 0) return decodePng(file.get());
  if (got >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) return decodeJpeg(file.get());
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> loadRGBA(const std::string& path, int width, int height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  std::optional<Decoded> image = decode(path);
  if (!image || image->width <= 0 || image->height <= 0) return std::nullopt;

  // Compose over white first: scaling straight alpha would bleed the colour of invisible
  // pixels into their visible neighbours.
  for (size_t i = 0; i < image->rgba.size(); i += 4) {
    uint8_t* p = &image->rgba[i];
    const unsigned a = p[3];
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * a + 255 * (255 - a) + 127) / 255);
    p[3] = 255;
  }
  if (image->width == width && image->height == height) return std::move(image->rgba);

  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4, 255);
  // Four 8-bit channels are scaled alike whatever their order, so RGBA goes through as is.
  if (libyuv::ARGBScale(image->rgba.data(), image->width * 4, image->width, image->height,
                        out.data(), width * 4, width, height, libyuv::kFilterBilinear) != 0) {
    return std::nullopt;
  }
  // The filter's fixed-point rounding can pull 255 down a little; the page is opaque.
  for (size_t i = 3; i < out.size(); i += 4) out[i] = 255;
  return out;
}

}  // namespace lumend

#include "platform/images.h"

#include <fcntl.h>

#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/descriptors.h"
#include "platform/jpeg_markers.h"
#include "platform/type_table.h"

namespace messagesd {

struct Image::Impl {
  vips::VImage image;
};

struct ImageSource::File {
  vips::VSource source;  // holds its own duplicate of the descriptor
};

namespace {

// Each raster format with the uniform type that names it and the libvips class whose loaders
// (file, buffer and source) read it.
struct Raster {
  ImageFormat format;
  std::string_view uniformType;
  const char* loaderClass;
};
constexpr Raster kRasters[] = {
    {ImageFormat::jpeg, "public.jpeg", "VipsForeignLoadJpeg"},
    {ImageFormat::png, "public.png", "VipsForeignLoadPng"},
    {ImageFormat::gif, "com.compuserve.gif", "VipsForeignLoadNsgif"},
    {ImageFormat::heif, "public.heif", "VipsForeignLoadHeif"},
    {ImageFormat::heif, "public.avif", "VipsForeignLoadHeif"},
    {ImageFormat::webp, "org.webmproject.webp", "VipsForeignLoadWebp"},
    {ImageFormat::tiff, "public.tiff", "VipsForeignLoadTiff"},
};

bool vipsReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = vips_init("zelk-messages") == 0;
    if (!ready) return;
    // Every loader is blocked, the untrusted operations of other kinds with them, and only the
    // raster loaders come back: an "image" whose bytes are an SVG, a PDF or anything else a
    // library of libvips would render is never handed to that library.
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const Raster& r : kRasters) vips_operation_block_set(r.loaderClass, FALSE);
    vips_cache_set_max(0);
    // Warnings about damaged files would only clutter the service's log.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
                      nullptr);
  });
  return ready;
}

Image wrap(vips::VImage image) { return Image(std::make_shared<Image::Impl>(Image::Impl{std::move(image)})); }

// The format of the loader libvips picks for the file by its bytes; none for any other loader.
std::optional<ImageFormat> loaderFormat(const vips::VSource& source) {
  const char* found = vips_foreign_find_load_source(source.get_source());
  if (found == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  const GType type = g_type_from_name(found);
  for (const Raster& r : kRasters)
    if (g_type_is_a(type, g_type_from_name(r.loaderClass))) return r.format;
  return std::nullopt;
}

// Bytes the format's decoder holds at once to decode the image of `header` whole; 0 for one that
// decodes a band of rows at a time. Measured with the libraries of Debian 12: libnsgif keeps an
// RGBA canvas and libvips a copy of the frame; libheif the decoded planes and their interleaved
// copy, 6 bytes a pixel for each byte of a sample after HEVC, 9 after AV1 (dav1d holds more);
// libwebp an ARGB image (lossless, animated); libpng an interlaced image whole; libtiff a strip
// or tile as large as the image; libjpeg-turbo two bytes a coefficient, whatever the DCT scaling
// shrinks the output to. libheif joins a tile grid into one image, and libvips takes a HEIF's
// embedded thumbnail only when it is larger than the one asked for, which a phone's never is.
int64_t wholeDecodeBytes(ImageFormat format, const vips::VImage& header, const std::optional<JpegLayout>& jpeg) {
  const int64_t pixels = int64_t{header.width()} * header.height();
  const int64_t sample = static_cast<int64_t>(vips_format_sizeof(header.format()));
  switch (format) {
    case ImageFormat::jpeg:
      return jpeg && jpeg->buffered() ? jpeg->coefficientBytes : 0;
    case ImageFormat::png: {
      const bool interlaced = vips_image_get_typeof(header.get_image(), "interlaced") != 0 &&
                              header.get_int("interlaced") != 0;
      return interlaced ? pixels * header.bands() * sample : 0;
    }
    case ImageFormat::gif:
      return pixels * 5;
    case ImageFormat::heif: {
      const bool av1 = vips_image_get_typeof(header.get_image(), "heif-compression") != 0 &&
                       std::string_view(header.get_string("heif-compression")) == "av1";
      return pixels * (av1 ? 9 : 6) * sample;
    }
    case ImageFormat::webp:
      return pixels * 4;
    case ImageFormat::tiff:
      return pixels * header.bands() * sample;
  }
  return pixels * header.bands() * sample;
}

}  // namespace

ImageFormats ImageFormats::named(std::string_view uniformType) {
  ImageFormats formats;
  for (const Raster& r : kRasters)
    if (TypeTable::conforms(uniformType, r.uniformType)) formats = formats.with(r.format);
  return formats;
}

std::optional<Image> Image::fromRGB(int width, int height, const uint8_t* pixels, size_t stride) {
  if (!vipsReady() || width <= 0 || height <= 0 || stride < static_cast<size_t>(width) * 3)
    return std::nullopt;
  try {
    const size_t row = static_cast<size_t>(width) * 3;
    std::string packed(row * static_cast<size_t>(height), '\0');
    for (int y = 0; y < height; ++y)
      std::copy_n(pixels + static_cast<size_t>(y) * stride, row, packed.data() + row * static_cast<size_t>(y));
    vips::VImage img = vips::VImage::new_from_memory(packed.data(), packed.size(), width, height, 3,
                                                     VIPS_FORMAT_UCHAR);
    // copy_memory takes the pixels out of `packed` before it goes.
    img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).copy_memory();
    return wrap(img);
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

int Image::width() const { return impl_->image.width(); }
int Image::height() const { return impl_->image.height(); }
bool Image::hasAlpha() const { return impl_->image.has_alpha(); }

std::optional<std::string> Image::encode(bool png) const {
  try {
    void* buf = nullptr;
    size_t len = 0;
    if (png) {
      impl_->image.write_to_buffer(".png", &buf, &len);
    } else {
      impl_->image.write_to_buffer(".jpg", &buf, &len,
                                   vips::VImage::option()->set("Q", 80)->set("strip", true));
    }
    std::unique_ptr<void, decltype(&g_free)> owned(buf, g_free);
    if (buf == nullptr) return std::nullopt;
    return std::string(static_cast<const char*>(buf), len);
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

std::optional<Image> Image::scaled(double f) const {
  try {
    vips::VImage img = impl_->image;
    if (img.has_alpha()) img = img.flatten(vips::VImage::option()->set("background", 255.0));
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB)
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    const int w = std::max(1, static_cast<int>(img.width() * f));
    const int h = std::max(1, static_cast<int>(img.height() * f));
    img = img.resize(static_cast<double>(w) / img.width(),
                     vips::VImage::option()
                         ->set("vscale", static_cast<double>(h) / img.height())
                         ->set("kernel", VIPS_KERNEL_LANCZOS3));
    // resize rounds its output size; settle on exactly w × h.
    if (img.width() > w || img.height() > h)
      img = img.extract_area(0, 0, std::min(img.width(), w), std::min(img.height(), h));
    if (img.width() < w || img.height() < h)
      img = img.embed(0, 0, w, h, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    return wrap(img.copy_memory());
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

bool ImageSource::prepare() { return vipsReady(); }

std::optional<ImageSource> ImageSource::open(int fd, ImageFormats formats) {
  if (fd < 0 || !vipsReady()) return std::nullopt;
  try {
    // A source made from a descriptor has no name, so libvips cannot open the file again, nor
    // anything beside it.
    const vips::VSource source = vips::VSource::new_from_descriptor(fd);
    const std::optional<ImageFormat> format = loaderFormat(source);
    if (!format || !formats.has(*format)) return std::nullopt;
    std::optional<JpegLayout> jpeg;
    if (*format == ImageFormat::jpeg) {
      jpeg = readJpegLayout(fd, maxJpegScans);
      if (!jpeg || jpeg->scans > maxJpegScans) return std::nullopt;
    }
    vips::VImage header =
        vips::VImage::new_from_source(source, "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    const int w = header.width(), h = header.height();
    if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > maxPixels) return std::nullopt;
    if (wholeDecodeBytes(*format, header, jpeg) > maxDecodeBytes) return std::nullopt;
    return ImageSource(std::make_shared<const File>(File{source}), w, h, header.has_alpha());
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

std::optional<ImageSource> ImageSource::open(const std::string& path, ImageFormats formats) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  return open(file.get(), formats);
}

std::optional<Image> ImageSource::thumbnail(int maxSide) const {
  if (maxSide <= 0) return std::nullopt;
  try {
    vips::VImage thumb = vips::VImage::thumbnail_source(
        file_->source, maxSide,
        vips::VImage::option()->set("height", maxSide)->set("size", VIPS_SIZE_DOWN));
    return wrap(thumb.copy_memory());
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

}  // namespace messagesd

#include "platform/pdf.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/descriptors.h"

namespace messagesd {
namespace {

// Poppler reports damaged files on standard error; the service's log stays free of them.
void quietPoppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

struct Unmap {
  size_t length;
  void operator()(void* at) const { ::munmap(at, length); }
};
// A file's bytes, mapped read-only; poppler reads them in place.
using Mapping = std::unique_ptr<void, Unmap>;

class PopplerDocument final : public PdfDocument {
 public:
  PopplerDocument(Mapping bytes, std::unique_ptr<poppler::document> doc)
      : bytes_(std::move(bytes)), doc_(std::move(doc)) {}
  std::optional<int> pageCount() const override;
  bool locked() const override { return doc_->is_locked(); }
  std::optional<std::string> pageText(int index) const override;
  std::optional<Image> render(int index, int longestSide) const override;

 private:
  Mapping bytes_;  // outlives doc_, which reads it without a copy
  std::unique_ptr<poppler::document> doc_;
};

}  // namespace

std::unique_ptr<PdfDocument> PdfDocument::open(int fd) {
  quietPoppler();
  struct stat st {};
  // Poppler takes the length as an int; the service hands over far shorter files.
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > INT_MAX) return nullptr;
  const size_t length = static_cast<size_t>(st.st_size);
  void* at = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  Mapping bytes(at, Unmap{length});
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(static_cast<const char*>(at), static_cast<int>(length)));
  if (!doc) return nullptr;
  return std::make_unique<PopplerDocument>(std::move(bytes), std::move(doc));
}

std::unique_ptr<PdfDocument> PdfDocument::open(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return nullptr;
  return open(file.get());
}

std::optional<int> PopplerDocument::pageCount() const {
  // Poppler keeps no page tree for a locked document; asking it for pages would crash.
  if (doc_->is_locked()) return std::nullopt;
  return std::max(doc_->pages(), 0);
}

std::optional<std::string> PopplerDocument::pageText(int index) const {
  if (doc_->is_locked()) return std::nullopt;
  std::unique_ptr<poppler::page> page(doc_->create_page(index));
  if (!page) return std::nullopt;
  const poppler::byte_array utf8 = page->text().to_utf8();
  if (utf8.empty()) return std::nullopt;
  return std::string(utf8.begin(), utf8.end());
}

std::optional<Image> PopplerDocument::render(int index, int longestSide) const {
  if (doc_->is_locked()) return std::nullopt;
  std::unique_ptr<poppler::page> page(doc_->create_page(index));
  if (!page) return std::nullopt;
  const poppler::rectf box = page->page_rect(poppler::media_box);
  const poppler::page::orientation_enum turn = page->orientation();
  const bool sideways = turn == poppler::page::landscape || turn == poppler::page::seascape;
  const double w = sideways ? box.height() : box.width();
  const double h = sideways ? box.width() : box.height();
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  const double scale = longestSide / std::max(w, h);
  const int pw = static_cast<int>(w * scale), ph = static_cast<int>(h * scale);
  if (pw <= 0 || ph <= 0) return std::nullopt;

  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_paper_color(0xffffffff);
  renderer.set_image_format(poppler::image::format_argb32);
  const poppler::image img = renderer.render_page(page.get(), 72.0 * scale, 72.0 * scale, 0, 0, pw, ph);
  if (!img.is_valid() || img.format() != poppler::image::format_argb32) return std::nullopt;

  // Each pixel is a native-endian 0xAARRGGBB word; the region it drew may fall short of
  // pw × ph by rounding, and what it did not draw stays white paper.
  std::vector<uint8_t> rgb(static_cast<size_t>(pw) * ph * 3, 0xff);
  const int rows = std::min(ph, img.height()), cols = std::min(pw, img.width());
  for (int y = 0; y < rows; ++y) {
    const auto* src = reinterpret_cast<const uint8_t*>(img.const_data() + static_cast<size_t>(y) * img.bytes_per_row());
    uint8_t* dst = rgb.data() + static_cast<size_t>(y) * pw * 3;
    for (int x = 0; x < cols; ++x) {
      uint32_t px;
      std::memcpy(&px, src + x * 4, 4);
      dst[x * 3] = static_cast<uint8_t>(px >> 16);
      dst[x * 3 + 1] = static_cast<uint8_t>(px >> 8);
      dst[x * 3 + 2] = static_cast<uint8_t>(px);
    }
  }
  return Image::fromRGB(pw, ph, rgb.data(), static_cast<size_t>(pw) * 3);
}

}  // namespace messagesd

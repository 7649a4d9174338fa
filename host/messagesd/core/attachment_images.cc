// The picture and PDF side of AttachmentReader: thumbnails, rendered pages and frames as base64
// image objects under the read's budget, and a PDF's text layer.
#include <algorithm>
#include <string>

#include "core/attachment_reader.h"
#include "core/text.h"
#include "core/base64.h"
#include "platform/images.h"
#include "platform/pdf.h"

namespace messagesd {

std::optional<nlohmann::json> AttachmentReader::encode(const Image& image, bool png, int64_t budget,
                                                       std::optional<std::pair<int, int>> original) {
  const std::optional<std::string> bytes = image.encode(png);
  if (!bytes) return std::nullopt;
  std::string data = base64Encode(*bytes);
  if (static_cast<int64_t>(data.size()) > std::min(budget, AttachmentCaps::imageBytes)) return std::nullopt;
  nlohmann::json object = {
      {"mediaType", png ? "image/png" : "image/jpeg"},
      {"data", std::move(data)},
      {"width", image.width()},
      {"height", image.height()},
  };
  if (original && (original->first != image.width() || original->second != image.height())) {
    object["originalWidth"] = original->first;
    object["originalHeight"] = original->second;
  }
  return object;
}

std::optional<nlohmann::json> AttachmentReader::image(const std::string& path, int64_t& budget,
                                                      ImageFormats formats) {
  const std::optional<ImageSource> source = ImageSource::open(path, formats);
  if (!source) return std::nullopt;
  return image(*source, budget);
}

std::optional<nlohmann::json> AttachmentReader::image(const ImageSource& source, int64_t& budget) {
  const std::pair<int, int> original = source.pixelSize();
  int side = AttachmentCaps::imagePixels;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::optional<Image> thumb = source.thumbnail(side);
    if (!thumb) return std::nullopt;
    if (auto object = encode(*thumb, source.hasAlpha() && attempt == 0, budget, original)) {
      budget -= static_cast<int64_t>((*object)["data"].get_ref<const std::string&>().size());
      return object;
    }
    side = side * 3 / 4;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> AttachmentReader::bitmapImage(const Image& bitmap, int64_t& budget,
                                                            std::optional<int> page) {
  std::optional<Image> current = bitmap;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) {
      current = current->scaled(0.75);
      if (!current) return std::nullopt;
    }
    if (auto object = encode(*current, false, budget, std::nullopt)) {
      budget -= static_cast<int64_t>((*object)["data"].get_ref<const std::string&>().size());
      if (page) (*object)["page"] = *page;
      return object;
    }
  }
  return std::nullopt;
}

void AttachmentReader::pdf(const PdfDocument& doc, std::optional<int> pages, int64_t& budget,
                           nlohmann::json& result) {
  const std::optional<int> pageCount = doc.pageCount();
  if (pageCount) result["pages"] = *pageCount;
  const int count = pageCount.value_or(0);
  if (doc.locked()) {
    result["note"] = "The PDF is password-protected.";
    return;
  }

  std::string layer;
  int64_t used = 0, early = 0;
  bool truncated = false;
  const int visited = std::min(count, AttachmentCaps::pdfTextPages);
  for (int i = 0; i < visited; ++i) {
    const std::optional<std::string> raw = doc.pageText(i);
    if (!raw) continue;
    const std::string t = text::trim(*raw);
    if (t.empty()) continue;
    const int64_t n = static_cast<int64_t>(text::characterCount(t));
    if (i < 3) early += n;
    const std::string header = "[page " + std::to_string(i + 1) + "]\n";
    if (used + n > AttachmentCaps::textChars) {
      layer += "\n\n" + header + text::prefixCharacters(t, static_cast<size_t>(std::max<int64_t>(AttachmentCaps::textChars - used, 0)));
      truncated = true;
      break;
    }
    if (!layer.empty()) layer += "\n\n";
    layer += header + t;
    used += n;
  }
  layer = text::trim(layer);
  if (!layer.empty()) result["text"] = layer;
  if (truncated) result["truncated"] = true;

  int render = 0;
  if (pages) {
    render = *pages < 0 ? 0 : std::min({*pages, AttachmentCaps::pdfPageImages, count});
  } else if (early < 25 * std::min(std::max(count, 1), 3)) {
    // So few characters on the first pages that they are most likely scans.
    render = std::min(count, 2);
  }
  nlohmann::json images = nlohmann::json::array();
  for (int i = 0; i < render; ++i) {
    const std::optional<Image> bitmap = doc.render(i, AttachmentCaps::imagePixels);
    if (!bitmap) continue;
    std::optional<nlohmann::json> object = bitmapImage(*bitmap, budget, i + 1);
    if (!object) break;
    images.push_back(std::move(*object));
  }
  if (!images.empty()) result["images"] = std::move(images);
  if (!result.contains("text") && !result.contains("images")) result["note"] = "The PDF has no text layer.";
}

}  // namespace messagesd

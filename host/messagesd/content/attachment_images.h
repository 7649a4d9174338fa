// AttachmentImages turns decoded pictures into the image objects of an attachment read
// ({"mediaType", "data" in base64, "width", "height"}, the original size when shrunk, "page"
// for PDF pages) within the read's budget, and reads an open PDF's page count, text layer and
// page pictures. It works on what platform/ decoded and opens no file itself.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "content/attachment_caps.h"

namespace messagesd {

class Image;
class ImageSource;
class PdfDocument;

class AttachmentImages {
 public:
  // `encode` leaves the budget alone; the others take what they accept from it.
  static std::optional<nlohmann::json> encode(const Image& image, bool png, int64_t budget,
                                              std::optional<std::pair<int, int>> original);
  static std::optional<nlohmann::json> image(const ImageSource& source, int64_t& budget);
  // A rendered page or a video frame, shrunk until it fits; "page" is added when given.
  static std::optional<nlohmann::json> bitmapImage(const Image& bitmap, int64_t& budget,
                                                   std::optional<int> page);
  // Reads the document's page count, text layer and page pictures into `result`, on the
  // calling thread, without a time limit.
  static void pdf(const PdfDocument& doc, std::optional<int> pages, int64_t& budget,
                  nlohmann::json& result);
};

}  // namespace messagesd

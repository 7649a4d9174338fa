// AttachmentReader shows what an attachment holds, within fixed limits, for attachment.read:
// pictures (image thumbnails, PDF pages, a video frame) as base64 image objects under a per-read
// budget, text of text files, documents and PDFs, media durations and audio transcripts. It
// never fails for content it cannot understand: it says so in the result's "note". It throws
// "not_downloaded" for an attachment whose file is not on this machine, and "io" for a path that
// holds no regular file (a FIFO, a device; a folder unless it is an RTFD document).
// Holds no mutable state; one reader serves every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/helper_error.h"
#include "content/attachment_caps.h"
#include "content/attachment_images.h"
#include "platform/audio_transcriber.h"
#include "platform/documents.h"
#include "store/attachment_kind.h"
#include "store/attachment_ref.h"

namespace messagesd {

class Image;
class ImageSource;
class PdfDocument;

class AttachmentReader {
 public:
  explicit AttachmentReader(std::shared_ptr<AudioTranscriber> transcriber);

  // The result object for `ref`; `pages` is the request's page count for PDFs.
  nlohmann::json read(const AttachmentRef& ref, std::optional<int> pages) const;

  // The document type for a uniform type naming a rich-text or word-processor format.
  static std::optional<DocumentType> richTextType(std::string_view uniformType) {
    return AttachmentKind::richTextType(uniformType);
  }
  // "12 KB" below a million bytes, else "3.4 MB".
  static std::string size(int64_t bytes);
  // The "not_downloaded" error for an attachment whose file is not on this machine.
  static HelperError notDownloaded(const AttachmentRef& ref);
  // The "io" error for an attachment whose file cannot be opened.
  static HelperError cannotOpen(const AttachmentRef& ref);

  // A media file's duration rounded to a tenth of a second; none when unreadable or not positive.
  static std::optional<double> seconds(const std::string& path);
  // One video frame at `at` seconds as an image object; the budget shrinks by what it takes.
  static std::optional<nlohmann::json> videoFrame(const std::string& path, double at, int64_t& budget);
  // The text of a text file (at most 40,000 characters) and whether it was cut.
  static std::pair<std::string, bool> textFile(const std::string& path);

  // Pictures (see AttachmentImages). `encode` leaves the budget alone; the others take what
  // they accept from it.
  static std::optional<nlohmann::json> encode(const Image& image, bool png, int64_t budget,
                                              std::optional<std::pair<int, int>> original) {
    return AttachmentImages::encode(image, png, budget, original);
  }
  static std::optional<nlohmann::json> image(const std::string& path, int64_t& budget);
  static std::optional<nlohmann::json> image(const ImageSource& source, int64_t& budget) {
    return AttachmentImages::image(source, budget);
  }
  // A rendered page or a video frame, shrunk until it fits; "page" is added when given.
  static std::optional<nlohmann::json> bitmapImage(const Image& bitmap, int64_t& budget,
                                                   std::optional<int> page) {
    return AttachmentImages::bitmapImage(bitmap, budget, page);
  }
  // Reads a PDF's page count, text layer and page pictures into `result`. A PDF not read
  // within the time a video frame may take gets "Couldn't open this PDF.".
  static void pdf(const std::string& path, std::optional<int> pages, int64_t& budget,
                  nlohmann::json& result);
  // The same for the document `open` gives, read on a task of its own and given up after
  // `timeout`; a late task runs on, and its document closes when it ends.
  static void pdfWithin(std::chrono::duration<double> timeout,
                        std::function<std::unique_ptr<PdfDocument>()> open, std::optional<int> pages,
                        int64_t& budget, nlohmann::json& result);
  // The same for an open document, on the calling thread, without a time limit.
  static void pdf(const PdfDocument& doc, std::optional<int> pages, int64_t& budget,
                  nlohmann::json& result) {
    AttachmentImages::pdf(doc, pages, budget, result);
  }

 private:
  void readAudio(const AttachmentRef& ref, const std::string& path, nlohmann::json& result) const;
  static void readDocument(const AttachmentRef& ref, const std::string& path, nlohmann::json& result);

  std::shared_ptr<AudioTranscriber> transcriber_;
};

}  // namespace messagesd

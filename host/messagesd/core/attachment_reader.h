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

#include "core/attachment_ref.h"
#include "core/helper_error.h"
#include "platform/audio_transcriber.h"
#include "platform/documents.h"
#include "platform/images.h"

namespace messagesd {

class PdfDocument;

struct AttachmentCaps {
  static constexpr int imagePixels = 1568;               // longest side of any picture
  static constexpr int64_t imageBytes = 1'500'000;       // base64 characters of one picture
  static constexpr int64_t totalImageBytes = 4'000'000;  // base64 characters of one read
  static constexpr int pdfPageImages = 3;
  // Pages of a PDF whose text is read; later pages are never visited, whatever count the
  // document declares. 40,000 characters fill about 20 pages of body text, and still fill
  // these 500 when each carries a single 80-character line.
  static constexpr int pdfTextPages = 500;
  static constexpr int64_t textChars = 40'000;
  static constexpr int64_t sourceBytes = 250'000'000;  // larger files are never opened
  static constexpr double transcribeSeconds = 600;
};

class AttachmentReader {
 public:
  explicit AttachmentReader(std::shared_ptr<AudioTranscriber> transcriber);

  // The result object for `ref`; `pages` is the request's page count for PDFs.
  nlohmann::json read(const AttachmentRef& ref, std::optional<int> pages) const;

  // The document type for a uniform type naming a rich-text or word-processor format.
  static std::optional<DocumentType> richTextType(std::string_view uniformType);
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

  // Pictures. `encode` leaves the budget alone; the others take what they accept from it.
  static std::optional<nlohmann::json> encode(const Image& image, bool png, int64_t budget,
                                              std::optional<std::pair<int, int>> original);
  // The raster formats an image attachment may hold: those its type and its name's extension
  // name (none when they name only image types no loader here reads, such as SVG), or every
  // one when they name no image type at all.
  static ImageFormats imageFormats(const AttachmentRef& ref);
  // The thumbnail of an image file whose bytes are in one of `formats`.
  static std::optional<nlohmann::json> image(const std::string& path, int64_t& budget,
                                             ImageFormats formats = ImageFormats::all());
  static std::optional<nlohmann::json> image(const ImageSource& source, int64_t& budget);
  // A rendered page or a video frame, shrunk until it fits; "page" is added when given.
  static std::optional<nlohmann::json> bitmapImage(const Image& bitmap, int64_t& budget,
                                                   std::optional<int> page);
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
                  nlohmann::json& result);

 private:
  void readAudio(const AttachmentRef& ref, const std::string& path, nlohmann::json& result) const;
  static void readDocument(const AttachmentRef& ref, const std::string& path, nlohmann::json& result);

  std::shared_ptr<AudioTranscriber> transcriber_;
};

}  // namespace messagesd

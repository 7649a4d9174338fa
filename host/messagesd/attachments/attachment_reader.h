// AttachmentReader shows what an attachment holds, within fixed limits, for attachment.read:
// pictures (image thumbnails, PDF pages, a video frame) as base64 image objects under a per-read
// budget, text of text files, documents and PDFs, media durations and audio transcripts. It
// never fails for content it cannot understand: it says so in the result's "note". Content is
// decoded only in decoder processes (decoder/decoders.h), never here. It throws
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
#include "decoder/decoders.h"
#include "platform/audio_transcriber.h"
#include "platform/documents.h"
#include "store/attachment_kind.h"
#include "store/attachment_ref.h"
#include "platform/images.h"

namespace messagesd {

class PdfDocument;

// The longest each step of a read may decode, from the moment it has its decoder (the wait for a
// decoder comes before, bounded by the pool). A step past its time ends its decoder and counts
// as a file that could not be decoded; later reads of that file answer at once.
struct AttachmentTimeouts {
  std::chrono::milliseconds duration{10'000};
  std::chrono::milliseconds frame{20'000};
  // A PDF read renders pages as a video frame is decoded, and gets as long; so do images and
  // documents.
  std::chrono::milliseconds pdf{20'000};
  std::chrono::milliseconds image{20'000};
  std::chrono::milliseconds document{20'000};
  std::chrono::milliseconds transcribe{90'000};
};

class AttachmentReader {
 public:
  // Content is decoded by `decoders`, each step within `timeouts`.
  explicit AttachmentReader(std::shared_ptr<AudioTranscriber> transcriber,
                            std::shared_ptr<Decoders> decoders = Decoders::shared(),
                            AttachmentTimeouts timeouts = {});

  // The decoders that read content.
  Decoders& decoders() const { return *decoders_; }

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

  // The steps of a read on a file named by path, decoded by this process's decoders
  // (Decoders::shared) within the usual times.
  // A media file's duration rounded to a tenth of a second; none when unreadable or not positive.
  static std::optional<double> seconds(const std::string& path);
  // One video frame at `at` seconds as an image object; the budget shrinks by what it takes.
  static std::optional<nlohmann::json> videoFrame(const std::string& path, double at, int64_t& budget);
  // The thumbnail of an image file whose bytes are in one of `formats`.
  static std::optional<nlohmann::json> image(const std::string& path, int64_t& budget,
                                             ImageFormats formats = ImageFormats::all());
  // Reads a PDF's page count, text layer and page pictures into `result`. A PDF not read in
  // time gets "Couldn't open this PDF.".
  static void pdf(const std::string& path, std::optional<int> pages, int64_t& budget,
                  nlohmann::json& result);
  // The text of a text file (at most 40,000 characters) and whether it was cut.
  static std::pair<std::string, bool> textFile(const std::string& path);

  // Pictures and PDFs already decoded, in this process (see AttachmentImages). `encode` leaves
  // the budget alone; the others take what they accept from it.
  static std::optional<nlohmann::json> encode(const Image& image, bool png, int64_t budget,
                                              std::optional<std::pair<int, int>> original) {
    return AttachmentImages::encode(image, png, budget, original);
  }
  static std::optional<nlohmann::json> image(const ImageSource& source, int64_t& budget) {
    return AttachmentImages::image(source, budget);
  }
  // The raster formats an image attachment may hold: those its type and its name's extension
  // name (none when they name only image types no loader here reads, such as SVG), or every
  // one when they name no image type at all.
  static ImageFormats imageFormats(const AttachmentRef& ref);
  // A rendered page or a video frame, shrunk until it fits; "page" is added when given.
  static std::optional<nlohmann::json> bitmapImage(const Image& bitmap, int64_t& budget,
                                                   std::optional<int> page) {
    return AttachmentImages::bitmapImage(bitmap, budget, page);
  }
  // An open document's page count, text layer and page pictures, without a time limit.
  static void pdf(const PdfDocument& doc, std::optional<int> pages, int64_t& budget,
                  nlohmann::json& result) {
    AttachmentImages::pdf(doc, pages, budget, result);
  }

 private:
  std::optional<double> duration(const std::string& path) const;
  std::optional<nlohmann::json> frame(const std::string& path, double at, int64_t& budget) const;
  std::optional<nlohmann::json> thumbnail(const std::string& path, ImageFormats formats, int64_t& budget) const;
  void readPdf(const std::string& path, std::optional<int> pages, int64_t& budget, nlohmann::json& result) const;
  void readAudio(const AttachmentRef& ref, const std::string& path, nlohmann::json& result) const;
  void readDocument(const AttachmentRef& ref, const std::string& path, nlohmann::json& result) const;

  std::shared_ptr<AudioTranscriber> transcriber_;
  std::shared_ptr<Decoders> decoders_;
  AttachmentTimeouts timeouts_;
};

}  // namespace messagesd

// PDF documents through poppler-cpp, standing in for the system's PDF kit: page count, the lock
// of a password-protected file, each page's text layer and pages rendered as opaque pictures.
// Nothing here throws; what cannot be read is none.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/images.h"

namespace poppler {
class document;
}

namespace messagesd {

class PdfDocument {
 public:
  // None when the file is not a PDF poppler can open. A password-protected file opens locked.
  static std::unique_ptr<PdfDocument> open(const std::string& path);
  ~PdfDocument();

  // None for a locked document: its page tree cannot be read without the password.
  std::optional<int> pageCount() const;
  bool locked() const;
  // The page's text as UTF-8; none when the page cannot be read or has no text.
  std::optional<std::string> pageText(int index) const;
  // The page on opaque white, its longer side `longestSide` pixels, its own rotation applied
  // (a page turned by 90 degrees comes out with width and height exchanged).
  std::optional<Image> render(int index, int longestSide) const;

 private:
  explicit PdfDocument(std::unique_ptr<poppler::document> doc);
  std::unique_ptr<poppler::document> doc_;
};

}  // namespace messagesd

// PDF documents through poppler-cpp, standing in for the system's PDF kit: page count, the lock
// of a password-protected file, each page's text layer and pages rendered as opaque pictures.
// Nothing here throws; what cannot be read is none. Poppler builds the page tree up to the
// highest page asked for and keeps every page it built until the document closes, so a
// document costs what its caller visits, whatever page count it declares. A document is read
// from a read-only mapping of the file open at a descriptor, never by a name; the mapping takes
// as much address space as the file is long, for as long as the document lives. A file cut
// short meanwhile faults (SIGBUS) where it is read past its new end: documents are read in
// decoder processes, which may end so.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/images.h"

namespace messagesd {

class PdfDocument {
 public:
  // None when the file open at `fd` is not a PDF poppler can open (an empty file is not). A
  // password-protected file opens locked. `fd` may be closed at once.
  static std::unique_ptr<PdfDocument> open(int fd);
  // The same for the file at `path`, opened here; none when it cannot be opened.
  static std::unique_ptr<PdfDocument> open(const std::string& path);
  virtual ~PdfDocument() = default;

  // None for a locked document: its page tree cannot be read without the password.
  virtual std::optional<int> pageCount() const = 0;
  virtual bool locked() const = 0;
  // The page's text as UTF-8; none when the page cannot be read or has no text.
  virtual std::optional<std::string> pageText(int index) const = 0;
  // The page on opaque white, its longer side `longestSide` pixels, its own rotation applied
  // (a page turned by 90 degrees comes out with width and height exchanged).
  virtual std::optional<Image> render(int index, int longestSide) const = 0;
};

}  // namespace messagesd

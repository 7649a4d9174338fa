// AttachmentCaps are the limits of one attachment read: picture sizes, the read's picture
// budget, PDF pages, text length, the largest file opened and the longest audio transcribed.
#pragma once

#include <cstdint>

namespace messagesd {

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

}  // namespace messagesd

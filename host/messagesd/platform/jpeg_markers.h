// A look at a JPEG's markers before a decoder sees it: the frame header and the number of scans.
// It walks the file as libjpeg does, segment by segment and through each scan's coded data up to
// the end-of-image marker, skipping stray bytes between markers, in one pass that holds only a
// read buffer. libjpeg-turbo limits neither: it decodes every scan over the whole image, and a
// progressive or multi-scan file keeps every coefficient of the image in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace messagesd {

struct JpegLayout {
  int width = 0;
  int height = 0;
  bool progressive = false;
  int64_t scans = 0;             // start-of-scan markers before the end of the image
  int64_t coefficientBytes = 0;  // what the decoder holds when it buffers the whole image

  // Whether the decoder buffers every coefficient of the image rather than a band of rows.
  bool buffered() const { return progressive || scans > 1; }
};

// The layout of the JPEG open at `fd`, read from the file's start by offset (pread), so the
// descriptor's own offset, which another reader of it may rely on, is left alone. None when no
// frame header comes before the first scan (the decoder refuses such a file too). A file cut
// short gives what was read up to its end. `maxScans` stops the count early: a result with more
// scans than that is all the caller needs to know.
std::optional<JpegLayout> readJpegLayout(int fd, int64_t maxScans);

// The same for bytes in memory.
std::optional<JpegLayout> jpegLayout(std::string_view bytes, int64_t maxScans);

}  // namespace messagesd

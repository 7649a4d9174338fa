// Opening a file that must be a regular one (a link to one will do) for reading, without the
// open ever blocking: a FIFO at the path would hold the opener until a writer came, and a
// device may never end, so such paths are refused instead.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace lumend {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The file open for reading, or null when `path` names no regular file or cannot be opened.
File openRegularFile(const std::string& path);

}  // namespace lumend

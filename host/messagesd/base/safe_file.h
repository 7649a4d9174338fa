// openRegularFile: opens an attachment file for reading only when it is still the regular file
// that was checked. The last component is opened with O_NOFOLLOW (a link swapped in after the
// check is refused), the opened file's device and inode must match the checked one, and the
// opened file's real path must still be the given resolved path (a folder swapped for a link
// is refused). Only regular files are opened, and never blocking, so a FIFO cannot hang the
// caller.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/descriptors.h"

namespace messagesd {

struct OpenedFile {
  UniqueFd fd;
  struct stat info;  // fstat of the opened file
};

// `path` must be absolute and already resolved (no links, no "." or ".."). Optionally the
// device and inode the caller checked earlier. Nothing on any failure (errno is kept).
std::optional<OpenedFile> openRegularFile(const std::string& path, const struct stat* checked = nullptr);

}  // namespace messagesd

#include "attachments/attachment_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "attachments/attachment_reader.h"
#include "base/base64.h"
#include "base/helper_error.h"
#include "base/safe_file.h"

namespace messagesd {
namespace {

// Reads up to `want` bytes at `offset`; fewer only at the end of the file.
std::string readAt(int fd, int64_t offset, int64_t want) {
  std::string data(static_cast<size_t>(want), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace

nlohmann::json AttachmentFile::chunk(const AttachmentRef& ref, int64_t offset,
                                     std::optional<int64_t> length, int64_t maxBytes) {
  if (!ref.path) throw AttachmentReader::notDownloaded(ref);
  if (offset < 0) throw HelperError("bad_request", "offset must be 0 or more");
  struct stat st {};
  const bool there = ::stat(ref.path->c_str(), &st) == 0;
  // A FIFO or a folder has no size to hand over: it must not pass as an empty file.
  if (there && !S_ISREG(st.st_mode)) throw AttachmentReader::cannotOpen(ref);
  const int64_t size = there ? static_cast<int64_t>(st.st_size) : 0;
  if (size > maxBytes)
    throw HelperError("too_large", ref.name + " is " + AttachmentReader::size(size) +
                                       "; files up to " + AttachmentReader::size(maxBytes) +
                                       " can be handed over");
  const int64_t want = !length ? defaultChunk : *length <= 1 ? 1 : std::min(*length, maxChunk);

  std::string data;
  bool shrank = false;
  if (offset < size) {
    std::optional<OpenedFile> file = openRegularFile(*ref.path);
    if (!file) throw AttachmentReader::cannotOpen(ref);
    const int64_t asked = std::min(size - offset, want);
    data = readAt(file->fd.get(), offset, asked);
    // The file shrank since it was measured: this is its end, and saying so keeps a client
    // from asking for the same empty chunk forever.
    shrank = static_cast<int64_t>(data.size()) < asked;
  }

  nlohmann::json reply = {
      {"name", ref.name},
      {"kind", ref.kind},
      {"bytes", size},
      {"offset", offset},
      {"data", base64Encode(data)},
      {"eof", shrank || offset + static_cast<int64_t>(data.size()) >= size},
  };
  if (ref.type) reply["type"] = *ref.type;
  return reply;
}

}  // namespace messagesd

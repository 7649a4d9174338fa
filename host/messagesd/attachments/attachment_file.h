// AttachmentFile hands an attachment's bytes to a client in base64 chunks, one reply per
// request: the client starts at offset 0 and adds each chunk's byte count until "eof". Nothing
// is kept between chunks; each reply opens, reads and closes the file again, and never reads
// past the size measured at its start.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "store/attachment_ref.h"

namespace messagesd {

class AttachmentFile {
 public:
  static constexpr int64_t maxBytes = 104'857'600;   // largest file handed over
  static constexpr int64_t defaultChunk = 1'048'576;
  static constexpr int64_t maxChunk = 4'194'304;

  // The reply {"name","kind","bytes","offset","data","eof"[,"type"]}. Throws HelperError
  // ("not_downloaded", "bad_request", "too_large", "io" also for a path that holds no regular
  // file), or std::system_error when reading fails.
  static nlohmann::json chunk(const AttachmentRef& ref, int64_t offset, std::optional<int64_t> length,
                              int64_t maxBytes);
};

}  // namespace messagesd

// AttachmentKind classifies an attachment into one kind word from its name, MIME type, uniform
// type identifier and sticker flag: "link_preview", "image", "sticker", "video", "audio", "pdf",
// "contact", "document", "text" or "file".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/documents.h"

namespace messagesd {

class AttachmentKind {
 public:
  static std::string of(std::string_view name, const std::optional<std::string>& mime,
                        const std::optional<std::string>& uti, bool sticker);
  // The document type for a uniform type naming a rich-text or word-processor format.
  static std::optional<DocumentType> richTextType(std::string_view uniformType);
};

}  // namespace messagesd

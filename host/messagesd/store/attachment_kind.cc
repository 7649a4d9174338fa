/*
 * Chooses an attachment's kind word. It first settles on one uniform type from the attachment's
 * own identifier, its MIME type or its extension, then tests conformance in a fixed order. MIME
 * prefixes act as a fallback when no type conforms. The rich-text test also maps a type to its
 * document format.
 */
#include "store/attachment_kind.h"

#include "platform/type_table.h"

namespace messagesd {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool startsWith(const std::optional<std::string>& s, std::string_view prefix) {
  return s && std::string_view(*s).substr(0, prefix.size()) == prefix;
}

// Returns the text after the last dot, so "a.tar.gz" gives "gz" and a name with no dot gives an
// empty extension.
std::string_view extensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// The uniform type of the attachment: its own identifier when known (dynamic identifiers say
// nothing), else its MIME type's, else its extension's.
std::optional<std::string> uniformType(std::string_view name, const std::optional<std::string>& mime,
                                       const std::optional<std::string>& uti) {
  if (uti && !startsWith(uti, "dyn.") && TypeTable::known(*uti)) return *uti;
  if (mime)
    if (auto t = TypeTable::forMime(*mime, TypeTable::kData)) return t;
  return TypeTable::forExtension(extensionOf(name), TypeTable::kData);
}

}  // namespace

std::string AttachmentKind::of(std::string_view name, const std::optional<std::string>& mime,
                               const std::optional<std::string>& uti, bool sticker) {
  // This is checked before any type test, so a link preview is never classed by its type.
  if (endsWith(name, ".pluginPayloadAttachment")) return "link_preview";
  const std::optional<std::string> t = uniformType(name, mime, uti);
  auto is = [&](std::string_view to) { return t && TypeTable::conforms(*t, to); };
  // The order of these tests matters: a type that conforms to image and also to a later kind stays
  // "image". The sticker flag changes only this case.
  if (is(TypeTable::kImage) || startsWith(mime, "image/")) return sticker ? "sticker" : "image";
  if (is(TypeTable::kMovie) || startsWith(mime, "video/")) return "video";
  if (is(TypeTable::kAudio) || startsWith(mime, "audio/")) return "audio";
  if (is(TypeTable::kPDF)) return "pdf";
  if (is(TypeTable::kVCard)) return "contact";
  // This is tested before plain text, so a rich-text type that also conforms to text becomes
  // "document".
  if (t && richTextType(*t)) return "document";
  if (is(TypeTable::kText) || startsWith(mime, "text/")) return "text";
  return "file";
}

std::optional<DocumentType> AttachmentKind::richTextType(std::string_view t) {
  if (TypeTable::conforms(t, TypeTable::kRTF)) return DocumentType::rtf;
  if (TypeTable::conforms(t, TypeTable::kRTFD) || TypeTable::conforms(t, TypeTable::kFlatRTFD))
    return DocumentType::rtfd;
  if (TypeTable::conforms(t, TypeTable::kDOCX)) return DocumentType::officeOpenXML;
  if (TypeTable::conforms(t, TypeTable::kWordDoc)) return DocumentType::wordDoc;
  if (TypeTable::conforms(t, TypeTable::kODT)) return DocumentType::openDocument;
  return std::nullopt;
}

}  // namespace messagesd

// Plain-text readers for the word-processor formats an attachment may carry: RTF (also the
// TXT.rtf inside an RTFD folder), Office Open XML (.docx) and OpenDocument text (.odt). Each
// reader gives the document's characters as UTF-8, paragraphs ending in "\n", or none when the
// file cannot be read. Binary Word documents are recognised but not read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace messagesd {

enum class DocumentType { rtf, rtfd, officeOpenXML, wordDoc, openDocument };

// The most bytes of XML read out of a .docx or .odt archive; a larger part is not read at all.
inline constexpr size_t kMaxDocumentXmlBytes = 64u << 20;

// The text of the document open at `fd`: for rtfd a folder holding TXT.rtf (or a flat file of
// RTF). Output stops once it passes `maxBytes` bytes.
std::optional<std::string> documentText(int fd, DocumentType type, size_t maxBytes);

// The text of RTF source; none when it does not begin as RTF.
std::optional<std::string> rtfText(std::string_view rtf, size_t maxBytes);

// The text of a .docx main part (word/document.xml) or an .odt content.xml.
std::optional<std::string> officeXmlText(std::string_view xml, DocumentType type, size_t maxBytes);

}  // namespace messagesd

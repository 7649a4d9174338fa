// Plain-text readers for the word-processor formats an attachment may carry: RTF (also the
// TXT.rtf inside an RTFD folder), Office Open XML (.docx) and OpenDocument text (.odt). Each
// reader gives the document's characters as well-formed UTF-8, paragraphs ending in "\n", or
// none when the file cannot be read. A text longer than the bound it is given ends at the last
// whole character within it. Binary Word documents are recognised but not read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace messagesd {

enum class DocumentType { rtf, rtfd, officeOpenXML, wordDoc, openDocument };

// The most bytes of XML read out of a .docx or .odt archive; a larger part is not read at all.
inline constexpr size_t kMaxDocumentXmlBytes = 64u << 20;
// The most nodes (elements, texts and the like) of such XML that are read: a part holding more
// is refused. The XML is read node by node, never built into a tree, so memory stays small
// whatever the part holds; this bounds the time. Real documents hold far fewer, and one that
// holds much text reaches the text's bound first.
inline constexpr size_t kMaxDocumentXmlNodes = 4'000'000;

// The text of the document open at `fd`: for rtfd a folder holding TXT.rtf (or a flat file of
// RTF). At most `maxBytes` bytes of it.
std::optional<std::string> documentText(int fd, DocumentType type, size_t maxBytes);

// The text of RTF source, at most `maxBytes` bytes of it; none when it does not begin as RTF.
std::optional<std::string> rtfText(std::string_view rtf, size_t maxBytes);

// The text of a .docx main part (word/document.xml) or an .odt content.xml, at most `maxBytes`
// bytes of it. Reading stops once the text passes that bound; otherwise the XML is read to its
// end and a malformed part gives none.
std::optional<std::string> officeXmlText(std::string_view xml, DocumentType type, size_t maxBytes);

}  // namespace messagesd

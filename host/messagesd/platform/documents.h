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

}  // namespace messagesd

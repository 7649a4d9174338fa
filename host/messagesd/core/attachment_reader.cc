#include "core/attachment_reader.h"

#include "platform/type_table.h"

namespace messagesd {

std::optional<DocumentType> AttachmentReader::richTextType(std::string_view t) {
  if (TypeTable::conforms(t, TypeTable::kRTF)) return DocumentType::rtf;
  if (TypeTable::conforms(t, TypeTable::kRTFD) || TypeTable::conforms(t, TypeTable::kFlatRTFD))
    return DocumentType::rtfd;
  if (TypeTable::conforms(t, TypeTable::kDOCX)) return DocumentType::officeOpenXML;
  if (TypeTable::conforms(t, TypeTable::kWordDoc)) return DocumentType::wordDoc;
  if (TypeTable::conforms(t, TypeTable::kODT)) return DocumentType::openDocument;
  return std::nullopt;
}

}  // namespace messagesd

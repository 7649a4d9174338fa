// Feeds arbitrary bytes to the document readers: as RTF, as Word and OpenDocument XML, and as a
// .docx/.odt archive read through an in-memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/documents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messagesd;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  rtfText(bytes, 1 << 16);
  officeXmlText(bytes, DocumentType::officeOpenXML, 1 << 16);
  officeXmlText(bytes, DocumentType::openDocument, 1 << 16);
  const int fd = memfd_create("document", MFD_CLOEXEC);
  if (fd >= 0) {
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
      for (DocumentType type : {DocumentType::officeOpenXML, DocumentType::openDocument, DocumentType::rtf}) {
        lseek(fd, 0, SEEK_SET);
        documentText(fd, type, 1 << 16);
      }
    }
    close(fd);
  }
  return 0;
}

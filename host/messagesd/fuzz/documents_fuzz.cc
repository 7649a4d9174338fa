// Feeds arbitrary bytes to the document readers: as RTF, as Word and OpenDocument XML, and as a
// .docx/.odt archive or an RTF file handed to the decoder as the server hands it a file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "decoder/decode_service.h"
#include "platform/documents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messagesd;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  rtfText(bytes, 1 << 16);
  officeXmlText(bytes, DocumentType::officeOpenXML, 1 << 16);
  officeXmlText(bytes, DocumentType::openDocument, 1 << 16);
  for (DocumentType type : {DocumentType::officeOpenXML, DocumentType::openDocument, DocumentType::rtf}) {
    wire::Frame request;
    request.fd = UniqueFd(memfd_create("document", MFD_CLOEXEC));
    if (!request.fd || write(request.fd.get(), data, size) != static_cast<ssize_t>(size)) return 0;
    lseek(request.fd.get(), 0, SEEK_SET);
    request.json = nlohmann::json{{"op", "document"}, {"type", static_cast<int>(type)}, {"maxBytes", 1 << 16}}.dump();
    if (!nlohmann::json::parse(answerRequest(request), nullptr, false).is_object()) __builtin_trap();
  }
  return 0;
}

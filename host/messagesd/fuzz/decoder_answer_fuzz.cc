// Feeds arbitrary bytes to the server's side of the decoder exchange, as a decoder's answer: the
// depth-bounded parse, then every check an answer of each kind goes through before anything of
// it is believed. A taken-over decoder chooses these bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "content/attachment_caps.h"
#include "decoder/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messagesd;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<nlohmann::json> answer = answers::parse(text);
  if (!answer) return 0;
  for (const char* key : {"image", "fields"}) {
    const auto it = answer->find(key);
    if (it == answer->end()) continue;
    for (answers::Origin origin : {answers::Origin::attachment, answers::Origin::frame, answers::Origin::page})
      answers::imageObject(*it, AttachmentCaps::totalImageBytes, origin);
    int64_t budget = AttachmentCaps::totalImageBytes;
    answers::pdfFields(*it, budget);
  }
  answers::text(*answer, 4u << 20);
  answers::text(*answer, answers::kMaxTranscriptBytes);
  answers::linkUrl(*answer);
  return 0;
}

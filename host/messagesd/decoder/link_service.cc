/*
 * Reads a link request's frame blob as a preview payload and answers with the address found, or an
 * empty object when the op differs or no address is found; answerWith turns that into the reply.
 */
#include "decoder/link_service.h"

#include <cstdint>
#include <optional>
#include <span>

#include "content/link_preview.h"
#include "decoder/decoder_requests.h"

namespace messagesd {

using nlohmann::json;

json linkAnswer(const json& request, const wire::Frame& frame) {
  if (request.value("op", json()) != "link") return json::object();
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.blob.data());
  const std::optional<std::string> url = LinkPreview::url(std::span<const uint8_t>(bytes, frame.blob.size()));
  return url ? json{{"url", *url}} : json::object();
}

std::string answerLinkRequest(const wire::Frame& request, const std::function<bool()>& ending) {
  return answerWith(request, ending, linkAnswer);
}

}  // namespace messagesd

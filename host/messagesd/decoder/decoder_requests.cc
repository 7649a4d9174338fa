#include "decoder/decoder_requests.h"

#include <cstdint>
#include <exception>

namespace messagesd {

using nlohmann::json;

std::vector<wire::Frame> requestParts(wire::Frame request) {
  std::vector<wire::Frame> parts;
  const json head = json::parse(request.json, nullptr, false);
  if (!head.is_object() || head.value("op", json()) != "links") {
    parts.push_back(std::move(request));
    return parts;
  }
  const json sizes = head.value("sizes", json());
  if (!sizes.is_array()) return parts;
  json part = {{"op", "link"}};
  if (head.contains("cpu")) part["cpu"] = head["cpu"];
  // Each part answers with a number of its own: the page's, counted on.
  const json first = head.value("n", json());
  size_t at = 0;
  for (const json& size : sizes) {
    if (!size.is_number_unsigned() || size.get<uint64_t>() > request.blob.size() - at) return {};
    if (first.is_number_unsigned()) part["n"] = first.get<uint64_t>() + parts.size();
    wire::Frame link;
    link.json = part.dump();
    link.blob = request.blob.substr(at, size.get<size_t>());
    at += link.blob.size();
    parts.push_back(std::move(link));
  }
  if (at != request.blob.size()) return {};
  return parts;
}

std::string answerWith(const wire::Frame& frame, const std::function<bool()>& ending, const Decode& decode) {
  try {
    const json request = json::parse(frame.json, nullptr, false);
    if (!request.is_object()) return "{}";
    json a = decode(request, frame);
    // The answer repeats the request's number, so the server can tell it answers this request.
    if (const auto n = request.find("n"); n != request.end()) a["n"] = *n;
    if (ending && ending()) a["end"] = true;
    // Texts the libraries give are not always well-formed UTF-8; they are repaired, not refused.
    return a.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";  // out of memory, most likely: the request gets no content
  }
}

}  // namespace messagesd

#include "decoder/decode_service.h"

#include <libxml/parser.h>
#include <vips/vips.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <span>

#include <nlohmann/json.hpp>

#include "content/link_preview.h"
#include "content/attachment_images.h"
#include "platform/documents.h"
#include "platform/images.h"
#include "platform/media.h"
#include "platform/pdf.h"
#include "platform/speech.h"

namespace messagesd {
namespace {

using nlohmann::json;

int64_t budgetOf(const json& request) {
  const json b = request.value("budget", json());
  return b.is_number_integer() ? std::max<int64_t>(b.get<int64_t>(), 0) : 0;
}

json image(const json& request, int fd) {
  int64_t budget = budgetOf(request);
  const json formats = request.value("formats", json());
  if (!formats.is_number_unsigned()) return json::object();
  const std::optional<ImageSource> source =
      ImageSource::open(fd, ImageFormats::fromBits(static_cast<uint8_t>(formats.get<uint64_t>())));
  if (!source) return json::object();
  std::optional<json> object = AttachmentImages::image(*source, budget);
  return object ? json{{"image", std::move(*object)}} : json::object();
}

json pdf(const json& request, int fd) {
  int64_t budget = budgetOf(request);
  std::optional<int> pages;
  if (const json p = request.value("pages", json()); p.is_number_integer()) pages = p.get<int>();
  json fields = json::object();
  if (const std::unique_ptr<PdfDocument> doc = PdfDocument::open(fd)) {
    AttachmentImages::pdf(*doc, pages, budget, fields);
  } else {
    fields["note"] = "Couldn't open this PDF.";
  }
  return {{"fields", std::move(fields)}};
}

json duration(int fd) {
  const std::optional<double> d = media::duration(fd);
  return d && std::isfinite(*d) ? json{{"seconds", *d}} : json::object();
}

json videoFrame(const json& request, int fd) {
  int64_t budget = budgetOf(request);
  const json at = request.value("at", json());
  const double seconds = at.is_number() ? std::max(at.get<double>(), 0.0) : 0.0;
  const std::optional<Image> picture = media::frame(fd, seconds, AttachmentCaps::imagePixels);
  if (!picture) return json::object();
  std::optional<json> object = AttachmentImages::bitmapImage(*picture, budget, std::nullopt);
  return object ? json{{"image", std::move(*object)}} : json::object();
}

json document(const json& request, int fd) {
  const json type = request.value("type", json());
  const json most = request.value("maxBytes", json());
  if (!type.is_number_integer() || !most.is_number_integer() || most.get<int64_t>() < 0) return json::object();
  const int t = type.get<int>();
  if (t < static_cast<int>(DocumentType::rtf) || t > static_cast<int>(DocumentType::openDocument))
    return json::object();
  const std::optional<std::string> text = documentText(fd, static_cast<DocumentType>(t), most.get<size_t>());
  return text ? json{{"text", *text}} : json::object();
}

json transcribe(const json& request, int fd) {
  const json model = request.value("model", json());
  const json seconds = request.value("seconds", json());
  if (!model.is_string() || !seconds.is_number_integer()) return json::object();
  OnDeviceSpeech speech(model.get<std::string>());
  const std::optional<std::string> said =
      speech.transcribe(fd, std::chrono::seconds(seconds.get<int64_t>()));
  return said ? json{{"text", *said}} : json::object();
}

json link(const std::string& payload) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  const std::optional<std::string> url = LinkPreview::url(std::span<const uint8_t>(bytes, payload.size()));
  return url ? json{{"url", *url}} : json::object();
}

json answer(const json& request, const wire::Frame& frame) {
  const json op = request.value("op", json());
  if (op == "link") return link(frame.blob);
  if (!frame.fd) return json::object();
  const int fd = frame.fd.get();
  if (op == "image") return image(request, fd);
  if (op == "pdf") return pdf(request, fd);
  if (op == "duration") return duration(fd);
  if (op == "frame") return videoFrame(request, fd);
  if (op == "document") return document(request, fd);
  if (op == "transcribe") return transcribe(request, fd);
  return json::object();
}

}  // namespace

void prepareDecoding() {
  // Each is also made ready on first use; here it happens before anything hostile is read.
  ImageSource::prepare();
  xmlInitParser();
}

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

std::string answerRequest(const wire::Frame& frame, const std::function<bool()>& ending) {
  try {
    const json request = json::parse(frame.json, nullptr, false);
    if (!request.is_object()) return "{}";
    json a = answer(request, frame);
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

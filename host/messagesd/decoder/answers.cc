#include "decoder/answers.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "base/text.h"
#include "content/attachment_caps.h"

namespace messagesd::answers {
namespace {

using nlohmann::json;

// Page text of 40,000 characters with its page headers, at up to 4 bytes a character.
constexpr size_t kMaxPdfTextBytes = 1u << 20;

bool onlyKeys(const json& o, std::initializer_list<std::string_view> allowed) {
  if (!o.is_object()) return false;
  for (const auto& [key, value] : o.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  }
  return true;
}

bool positive(const json& o, const char* key, int64_t most) {
  if (!o.contains(key)) return false;
  const json& v = o[key];
  return v.is_number_integer() && v.get<int64_t>() > 0 && v.get<int64_t>() <= most;
}

bool isBase64(const std::string& s) {
  return s.size() % 4 == 0 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=';
         });
}

}  // namespace

bool imageObject(const json& image, int64_t budget, Origin origin) {
  const bool attachment = origin == Origin::attachment, page = origin == Origin::page;
  if (!onlyKeys(image, {"mediaType", "data", "width", "height", "originalWidth", "originalHeight", "page"}))
    return false;
  const json type = image.value("mediaType", json());
  if (type != "image/jpeg" && !(attachment && type == "image/png")) return false;
  if (!image.contains("data") || !image["data"].is_string()) return false;
  const std::string& data = image["data"].get_ref<const std::string&>();
  if (data.empty() || static_cast<int64_t>(data.size()) > std::min(budget, AttachmentCaps::imageBytes) ||
      !isBase64(data))
    return false;
  if (!positive(image, "width", AttachmentCaps::imagePixels) || !positive(image, "height", AttachmentCaps::imagePixels))
    return false;
  const bool original = image.contains("originalWidth") || image.contains("originalHeight");
  if (original && !(attachment && positive(image, "originalWidth", INT32_MAX) &&
                    positive(image, "originalHeight", INT32_MAX)))
    return false;
  if (image.contains("page") != page) return false;
  return !page || positive(image, "page", AttachmentCaps::pdfPageImages);
}

bool pdfFields(const json& fields, int64_t& budget) {
  if (!onlyKeys(fields, {"pages", "note", "text", "truncated", "images"})) return false;
  if (fields.contains("pages") &&
      !(fields["pages"].is_number_integer() && fields["pages"].get<int64_t>() >= 0 &&
        fields["pages"].get<int64_t>() <= INT32_MAX))
    return false;
  if (fields.contains("note")) {
    const json& note = fields["note"];
    if (note != "Couldn't open this PDF." && note != "The PDF is password-protected." &&
        note != "The PDF has no text layer.")
      return false;
  }
  if (fields.contains("text")) {
    const json& t = fields["text"];
    if (!t.is_string() || t.get_ref<const std::string&>().size() > kMaxPdfTextBytes) return false;
  }
  if (fields.contains("truncated") && fields["truncated"] != true) return false;
  if (fields.contains("images")) {
    const json& images = fields["images"];
    if (!images.is_array() || images.empty() || images.size() > static_cast<size_t>(AttachmentCaps::pdfPageImages))
      return false;
    int64_t left = budget;
    for (const json& image : images) {
      if (!imageObject(image, left, Origin::page)) return false;
      left -= static_cast<int64_t>(image["data"].get_ref<const std::string&>().size());
    }
    budget = left;
  }
  return true;
}

namespace {

std::optional<std::string> textAt(const json& answer, const char* key, size_t maxBytes) {
  if (!answer.contains(key) || !answer[key].is_string()) return std::nullopt;
  const std::string& t = answer[key].get_ref<const std::string&>();
  if (t.size() > maxBytes) return std::nullopt;
  return t;
}

}  // namespace

std::optional<std::string> text(const json& answer, size_t maxBytes) { return textAt(answer, "text", maxBytes); }

std::optional<std::string> linkUrl(const json& answer) {
  std::optional<std::string> url = textAt(answer, "url", kMaxTranscriptBytes);
  if (!url || url->find('\0') != std::string::npos) return std::nullopt;
  if (!url->starts_with("https://") && !url->starts_with("http://")) return std::nullopt;
  if (text::characterCount(*url) > 2000) return std::nullopt;
  return url;
}

}  // namespace messagesd::answers

#include "decoder/answers.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/base64.h"
#include "content/attachment_caps.h"
#include "platform/images.h"

namespace messagesd::answers {
namespace {

using nlohmann::json;

// Page text of 40,000 characters with its page headers, at up to 4 bytes a character.
constexpr size_t kMaxPdfTextBytes = 1u << 20;

// Builds the answer as the text is read, and stops past the nesting bound or the value bound:
// nothing deeper and no more values are ever built, and the text is read once. Wide answers
// (a million empty objects) would otherwise cost many times their bytes.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
  using Builder = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  explicit BoundedBuilder(json& into) : Builder(into, false) {}
  bool start_object(std::size_t n) { return counted() && ++depth_ <= kMaxDepth && Builder::start_object(n); }
  bool end_object() { return --depth_, Builder::end_object(); }
  bool start_array(std::size_t n) { return counted() && ++depth_ <= kMaxDepth && Builder::start_array(n); }
  bool end_array() { return --depth_, Builder::end_array(); }
  bool null() { return counted() && Builder::null(); }
  bool boolean(bool v) { return counted() && Builder::boolean(v); }
  bool number_integer(json::number_integer_t v) { return counted() && Builder::number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return counted() && Builder::number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return counted() && Builder::number_float(v, s);
  }
  bool string(json::string_t& v) { return counted() && Builder::string(v); }
  bool binary(json::binary_t& v) { return counted() && Builder::binary(v); }

 private:
  bool counted() { return ++values_ <= kMaxValues; }
  int depth_ = 0;
  int values_ = 0;
};

const json* member(const json& o, const char* key) {
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

bool keysAmong(const json& o, std::initializer_list<std::string_view> allowed,
               std::initializer_list<std::string_view> also = {}) {
  if (!o.is_object()) return false;
  for (const auto& [key, value] : o.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end() &&
        std::find(also.begin(), also.end(), key) == also.end())
      return false;
  }
  return true;
}

bool positive(const json& o, const char* key, int64_t most) {
  const json* v = member(o, key);
  return v && v->is_number_integer() && v->get<int64_t>() > 0 && v->get<int64_t>() <= most;
}

bool isBase64(const std::string& s) {
  return s.size() % 4 == 0 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=';
         });
}

// Whether the base64 text `data` decodes to bytes that begin with `signature`: only the
// characters that hold the signature are decoded.
bool beginsWith(const std::string& data, std::string_view signature) {
  const size_t chars = (signature.size() + 2) / 3 * 4;
  const std::optional<std::string> head = base64Decode(std::string_view(data).substr(0, chars));
  return head && head->starts_with(signature);
}

// The first bytes of every picture of each media type the decoder encodes.
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kJpegSignature("\xff\xd8\xff", 3);

}  // namespace

std::optional<json> parse(std::string_view text) {
  json answer;
  BoundedBuilder builder(answer);
  if (!json::sax_parse(text, &builder) || !answer.is_object()) return std::nullopt;
  return answer;
}

bool onlyKeys(const json& answer, std::initializer_list<std::string_view> keys) {
  return keysAmong(answer, keys, {"n", "end"});
}

bool imageObject(const json& image, int64_t budget, Origin origin) {
  const bool attachment = origin == Origin::attachment, page = origin == Origin::page;
  if (!keysAmong(image, {"mediaType", "data", "width", "height", "originalWidth", "originalHeight", "page"}))
    return false;
  const json* type = member(image, "mediaType");
  const bool png = type && *type == "image/png";
  if (!type || (*type != "image/jpeg" && !(attachment && png))) return false;
  const json* dataValue = member(image, "data");
  if (!dataValue || !dataValue->is_string()) return false;
  const std::string& data = dataValue->get_ref<const std::string&>();
  if (data.empty() || static_cast<int64_t>(data.size()) > std::min(budget, AttachmentCaps::imageBytes) ||
      !isBase64(data) || !beginsWith(data, png ? kPngSignature : kJpegSignature))
    return false;
  if (!positive(image, "width", AttachmentCaps::imagePixels) || !positive(image, "height", AttachmentCaps::imagePixels))
    return false;
  const bool original = image.contains("originalWidth") || image.contains("originalHeight");
  if (original && !(attachment && positive(image, "originalWidth", ImageSource::maxPixels) &&
                    positive(image, "originalHeight", ImageSource::maxPixels) &&
                    image["originalWidth"].get<int64_t>() * image["originalHeight"].get<int64_t>() <=
                        ImageSource::maxPixels))
    return false;
  if (image.contains("page") != page) return false;
  return !page || positive(image, "page", AttachmentCaps::pdfPageImages);
}

bool pdfFields(const json& fields, int64_t& budget) {
  if (!keysAmong(fields, {"pages", "note", "text", "truncated", "images"})) return false;
  if (const json* pages = member(fields, "pages");
      pages && !(pages->is_number_integer() && pages->get<int64_t>() >= 0 && pages->get<int64_t>() <= INT32_MAX))
    return false;
  if (const json* note = member(fields, "note")) {
    if (*note != "Couldn't open this PDF." && *note != "The PDF is password-protected." &&
        *note != "The PDF has no text layer.")
      return false;
  }
  if (const json* t = member(fields, "text")) {
    if (!t->is_string() || t->get_ref<const std::string&>().size() > kMaxPdfTextBytes) return false;
  }
  if (const json* truncated = member(fields, "truncated"); truncated && *truncated != true) return false;
  if (const json* found = member(fields, "images")) {
    const json& images = *found;
    if (!images.is_array() || images.empty() || images.size() > static_cast<size_t>(AttachmentCaps::pdfPageImages))
      return false;
    int64_t left = budget;
    for (const json& image : images) {
      if (!imageObject(image, left, Origin::page)) return false;
      left -= static_cast<int64_t>(member(image, "data")->get_ref<const std::string&>().size());
    }
    budget = left;
  }
  return true;
}

namespace {

std::optional<std::string> textAt(const json& answer, const char* key, size_t maxBytes) {
  const json* value = answer.is_object() ? member(answer, key) : nullptr;
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& t = value->get_ref<const std::string&>();
  if (t.size() > maxBytes) return std::nullopt;
  return t;
}

}  // namespace

std::optional<std::string> text(const json& answer, size_t maxBytes) { return textAt(answer, "text", maxBytes); }

std::optional<std::string> linkUrl(const json& answer) {
  std::optional<std::string> url = textAt(answer, "url", LinkPreview::maxLinkBytes);
  if (!url || !LinkPreview::isLink(*url)) return std::nullopt;
  return url;
}

bool linkInForm(const json& answer) {
  return onlyKeys(answer, {"url"}) && (!answer.contains("url") || linkUrl(answer));
}

}  // namespace messagesd::answers

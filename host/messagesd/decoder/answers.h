// What the server believes of a decoder's answer: only what has the shape and stays within the
// bounds of an answer the decoder's own code can give. Anything else counts as no answer. The
// depth and the number of values of an answer are known before more is built from it, so an
// answer costs the server a small multiple of its bytes, and nothing here copies or walks more
// of it than the shape allows. A picture is believed only when its bytes begin as its media type
// says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "content/link_preview.h"

namespace messagesd::answers {

// Transcripts are cut to 40,000 characters by the server; a decoder's may be a little longer.
inline constexpr size_t kMaxTranscriptBytes = 1u << 20;
// The most bytes of a link-preview answer: its link, each byte at most two once escaped (a quote
// or a backslash: a link holds no control character), its number and its keys. The link lane's
// answers are refused past it before any of them is read.
inline constexpr size_t kMaxLinkAnswerBytes = 2 * LinkPreview::maxLinkBytes + 256;
// The deepest nesting of an answer: a PDF's page pictures lie four levels down.
inline constexpr int kMaxDepth = 8;
// The most values (objects, arrays, texts, numbers, each counted once; keys not counted) an
// answer may hold. The largest real answer, a PDF's read with three page pictures and a note,
// holds 27.
inline constexpr int kMaxValues = 100;

// The answer as a JSON object, when it is one nested at most kMaxDepth deep that holds at most
// kMaxValues values.
std::optional<nlohmann::json> parse(std::string_view text);

// Whether the answer holds no keys but `keys` and those every answer may carry (its number,
// and whether its decoder ends after it).
bool onlyKeys(const nlohmann::json& answer, std::initializer_list<std::string_view> keys);

enum class Origin { attachment, frame, page };

// An image object of the kind `origin` makes that fits in `budget`: its picture begins as its
// media type says, its sizes are a thumbnail's, and an attachment's original size one the image
// reader opens.
bool imageObject(const nlohmann::json& image, int64_t budget, Origin origin);

// A PDF read's result keys; `budget` goes down by what its pictures take.
bool pdfFields(const nlohmann::json& fields, int64_t& budget);

// The "text" of an answer, valid UTF-8 of at most `maxBytes`; none when absent or out of bounds.
std::optional<std::string> text(const nlohmann::json& answer, size_t maxBytes);

// The "url" of a link-preview answer, when it is a link a preview may show (LinkPreview::isLink).
std::optional<std::string> linkUrl(const nlohmann::json& answer);
// Whether a link-preview answer has the shape of a real one: no key but its link's, and a link, when
// it has one, that the link decoder could have found.
bool linkInForm(const nlohmann::json& answer);

}  // namespace messagesd::answers

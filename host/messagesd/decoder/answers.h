// What the server believes of a decoder's answer: only what has the shape and stays within the
// bounds of an answer the decoder's own code can give. Anything else counts as no answer. The
// depth of an answer is known before anything is built from it, and nothing here copies or walks
// more of it than the shape allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace messagesd::answers {

// Transcripts are cut to 40,000 characters by the server; a decoder's may be a little longer.
inline constexpr size_t kMaxTranscriptBytes = 1u << 20;
// The deepest nesting of an answer: a PDF's page pictures lie four levels down.
inline constexpr int kMaxDepth = 8;

// The answer as a JSON object, when it is one nested at most kMaxDepth deep.
std::optional<nlohmann::json> parse(std::string_view text);

enum class Origin { attachment, frame, page };

// An image object of the kind `origin` makes that fits in `budget`.
bool imageObject(const nlohmann::json& image, int64_t budget, Origin origin);

// A PDF read's result keys; `budget` goes down by what its pictures take.
bool pdfFields(const nlohmann::json& fields, int64_t& budget);

// The "text" of an answer, valid UTF-8 of at most `maxBytes`; none when absent or out of bounds.
std::optional<std::string> text(const nlohmann::json& answer, size_t maxBytes);

// The "url" of a link-preview answer, when it is a web address a preview can hold.
std::optional<std::string> linkUrl(const nlohmann::json& answer);

}  // namespace messagesd::answers

#include "platform/web_assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace zelk {

PageStore::PageStore(std::span<const EmbeddedFile> files) {
  for (const auto& file : files) files_.emplace(file.name, file);
}

std::optional<Page> PageStore::find(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto it = files_.find(path.substr(1));
  if (it == files_.end()) return std::nullopt;
  auto body = brotliDecompress({it->second.data, it->second.size});
  if (!body) return std::nullopt;
  return Page{std::move(*body), mimeTypeFor(it->first)};
}

std::string mimeTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
  }};
  for (const auto& [extension, type] : kTypes)
    if (name.size() > extension.size() && name.ends_with(extension)) return std::string(type);
  return "application/octet-stream";
}

std::optional<std::string> brotliDecompress(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  const uint8_t* next_in = compressed.data();
  size_t available_in = compressed.size();
  std::array<uint8_t, 16384> buffer;
  for (;;) {
    uint8_t* next_out = buffer.data();
    size_t available_out = buffer.size();
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return available_in == 0 ? std::optional(out) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the input ended before the stream did
  }
}

}  // namespace zelk

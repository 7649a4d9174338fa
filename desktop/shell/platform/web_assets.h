// The built-in web pages: every file is stored brotli-compressed in the program and decompressed
// when a window asks for it by its root path ("/index.html"). A PageStore answers one lookup at a
// time; it holds no lock because it never changes after it is made.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk {

// One embedded file: its name under the page root and its brotli-compressed bytes.
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

struct Page {
  std::string body;
  std::string mimeType;
};

class PageStore {
 public:
  explicit PageStore(std::span<const EmbeddedFile> files);

  // `path` is the request path ("/chat.html"). None for an unknown path, a path with a query
  // or folders, and for stored bytes that do not decompress.
  std::optional<Page> find(std::string_view path) const;
  bool empty() const { return files_.empty(); }

 private:
  std::map<std::string, EmbeddedFile, std::less<>> files_;
};

// MIME type by file extension, "application/octet-stream" when unknown.
std::string mimeTypeFor(std::string_view name);

// Decompresses a whole brotli stream; none when it is damaged or truncated.
std::optional<std::string> brotliDecompress(std::span<const unsigned char> compressed);

}  // namespace zelk

// GET over HTTPS with libcurl, for the update feed and archives. Only https is spoken, also
// after a redirect; the peer's certificate and host name are always verified, against the
// system's trust store or the given certificate file. A body is taken in only up to a cap, so a
// server cannot fill the memory. An "Authorization" header never follows a redirect to another
// host or port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::updates {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpsResponse {
  bool done = false;   // false: no response, `error` says why
  std::string error;
  bool tooLarge = false;  // the body was cut off at the cap
  long status = 0;
};

// Called for every chunk of the body with the response's Content-Length when it gave one.
using ChunkSink = std::function<void(std::string_view chunk, std::optional<uint64_t> contentLength)>;

class HttpsClient {
 public:
  explicit HttpsClient(std::optional<std::filesystem::path> caFile = std::nullopt,
                       std::string userAgent = "zelk-desktop");

  // Fails (with `tooLarge` set) as soon as the body would pass `maxBytes`: before it starts when
  // the server announces a larger Content-Length, else once that many bytes have come.
  HttpsResponse get(const std::string& url, const Headers& headers, const ChunkSink& sink, uint64_t maxBytes) const;

 private:
  std::optional<std::filesystem::path> caFile_;
  std::string userAgent_;
};

// A value that may go into an HTTP header: no control character other than tab, no DEL.
bool validHeaderValue(std::string_view value);

}  // namespace zelk::updates

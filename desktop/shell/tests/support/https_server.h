// A loopback HTTP(S) server in a child process (python3's http.server, TLS through its ssl
// module) with a self-signed certificate for 127.0.0.1 made by openssl for this server alone.
// Answers GET requests from a route table that can change while it runs (also with bodies that
// never end), and records every request's path and headers. Bound to a free port on 127.0.0.1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace zelk::testing {

struct Route {
  Route(int status = 200, std::string body = {}, bool contentLength = true, std::string location = {})
      : status(status), body(std::move(body)), contentLength(contentLength), location(std::move(location)) {}
  // A body that never ends: `body` (or 64 KiB of "x") sent again and again until the client hangs
  // up, in chunked encoding when `contentLength` is false, else under the announced `length`.
  static Route endlessBody(bool contentLength, std::optional<uint64_t> length = std::nullopt) {
    Route route(200, {}, contentLength);
    route.endless = true;
    route.declaredLength = length;
    return route;
  }

  int status;
  std::string body;
  bool contentLength;    // false: no Content-Length, the body ends when the connection closes
  std::string location;  // a Location header when not empty
  std::optional<uint64_t> declaredLength;  // the Content-Length sent, when not the body's own
  bool endless = false;
};

struct SeenRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

class HttpsServer {
 public:
  // `tls` false serves plain http (for proving that an address is refused before any request).
  explicit HttpsServer(const std::filesystem::path& folder, bool tls = true);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void route(const std::string& path, const Route& route);
  // "https://127.0.0.1:<port>" (or http://) followed by `path`.
  std::string url(const std::string& path = "") const;
  // The certificate to trust for this server.
  const std::filesystem::path& caFile() const { return cert_; }
  std::vector<SeenRequest> requests() const;

 private:
  void writeRoutes() const;

  std::filesystem::path folder_, cert_;
  bool tls_;
  std::map<std::string, Route> routes_;
  std::optional<Child> child_;
  int port_ = 0;
};

}  // namespace zelk::testing

#include "tests/support/https_server.h"

#include <signal.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>


namespace zelk::testing {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kServer = R"PY(
import http.server, json, os, ssl, sys
folder, tls = sys.argv[1], sys.argv[2] == "tls"

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        seen = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}}
        with open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(json.dumps(seen) + "\n")
        with open(os.path.join(folder, "routes.json")) as f:
            route = json.load(f).get(self.path)
        if route is None:
            route = {"status": 404, "body": None, "length": True, "location": "", "declared": None,
                     "endless": False}
        body = b""
        if route["body"]:
            with open(route["body"], "rb") as f:
                body = f.read()
        endless, chunked = route["endless"], route["endless"] and not route["length"]
        if chunked:
            self.protocol_version = "HTTP/1.1"
            self.close_connection = True
        self.send_response(route["status"])
        if route["location"]:
            self.send_header("Location", route["location"])
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif route["length"]:
            declared = route["declared"]
            self.send_header("Content-Length", str(len(body) if declared is None else declared))
        self.end_headers()
        if not endless:
            self.wfile.write(body)
            return
        piece = body or b"x" * 65536
        if chunked:
            piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
        try:
            while True:
                self.wfile.write(piece)
        except OSError:
            pass  # the client hung up, as it should

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

void mustRun(std::vector<std::string> argv) {
  RunResult r = runToEnd({std::move(argv), std::nullopt, Stream::Null, Stream::Pipe, Stream::Pipe});
  if (!r.started || r.status != 0) throw std::runtime_error("test server set-up failed: " + r.error + r.err);
}

}  // namespace

HttpsServer::HttpsServer(const fs::path& folder, bool tls) : folder_(folder), cert_(folder / "cert.pem"), tls_(tls) {
  fs::create_directories(folder_ / "bodies");
  if (tls_) {
    mustRun({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", (folder_ / "key.pem").string(), "-out", cert_.string(), "-days", "2", "-subj",
             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  }
  writeRoutes();
  std::ofstream(folder_ / "server.py") << kServer;
  std::string error;
  child_ = Child::spawn({{"/usr/bin/python3", (folder_ / "server.py").string(), folder_.string(), tls_ ? "tls" : "plain"},
                         std::nullopt, Stream::Null, Stream::Pipe, Stream::Inherit},
                        &error);
  if (!child_) throw std::runtime_error("couldn't start the test server: " + error);
  LineReader reader(child_->stdoutFd());
  auto line = reader.next();
  if (!line) throw std::runtime_error("the test server did not start");
  port_ = std::stoi(*line);
}

HttpsServer::~HttpsServer() {
  if (child_) {
    child_->signal(SIGKILL);
    child_->wait();
  }
}

void HttpsServer::route(const std::string& path, const Route& route) {
  routes_[path] = route;
  writeRoutes();
}

std::string HttpsServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::writeRoutes() const {
  json table = json::object();
  int n = 0;
  for (const auto& [path, route] : routes_) {
    fs::path body = folder_ / "bodies" / std::to_string(n++);
    std::ofstream(body, std::ios::binary) << route.body;
    table[path] = {{"status", route.status},
                   {"body", body.string()},
                   {"length", route.contentLength},
                   {"location", route.location},
                   {"declared", route.declaredLength ? json(*route.declaredLength) : json(nullptr)},
                   {"endless", route.endless}};
  }
  // Written aside and renamed, so that a request never reads half a table.
  fs::path temp = folder_ / "routes.json.new";
  std::ofstream(temp) << table.dump();
  fs::rename(temp, folder_ / "routes.json");
}

std::vector<SeenRequest> HttpsServer::requests() const {
  std::vector<SeenRequest> seen;
  std::ifstream log(folder_ / "requests.log");
  std::string line;
  while (std::getline(log, line)) {
    json entry = json::parse(line, nullptr, false);
    if (entry.is_discarded()) continue;
    seen.push_back({entry.value("path", ""), entry.value("headers", std::map<std::string, std::string>{})});
  }
  return seen;
}

}  // namespace zelk::testing

// A real HTTP server on a Unix socket for tests: it answers each connection with the next canned
// answer (the last one repeats), after reading one request (head and Content-Length body), and
// records the requests byte for byte. An answer of nullopt keeps the connection open unanswered
// until the server stops.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk::testing {

class UnixHttpServer {
 public:
  // `onRequest`, when given, runs on the server's thread after each request was read and before
  // it is answered.
  UnixHttpServer(std::filesystem::path path, std::vector<std::optional<std::string>> answers,
                 std::function<void(const std::string& request)> onRequest = {});
  ~UnixHttpServer();
  UnixHttpServer(const UnixHttpServer&) = delete;
  UnixHttpServer& operator=(const UnixHttpServer&) = delete;

  std::vector<std::string> requests() const;

 private:
  void serve();

  std::filesystem::path path_;
  std::vector<std::optional<std::string>> answers_;
  std::function<void(const std::string&)> onRequest_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace zelk::testing

// A real HTTP server on a Unix socket for tests: it answers each connection with the next canned
// answer (the last one repeats), after reading one request (head and Content-Length body), and
// records the requests byte for byte. An answer of nullopt keeps the connection open unanswered
// until the server stops. A host that floods or drips writes its answer by hand instead.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelk::testing {

class UnixHttpServer {
 public:
  // `onRequest`, when given, runs on the server's thread after each request was read and before
  // it is answered.
  UnixHttpServer(std::filesystem::path path, std::vector<std::optional<std::string>> answers,
                 std::function<void(const std::string& request)> onRequest = {});

  // One connection being answered by hand. `send` writes all of `bytes`: false once the client
  // has gone or the server stops; `pause` waits: false when the server stops meanwhile.
  class Connection {
   public:
    virtual ~Connection() = default;
    virtual bool send(std::string_view bytes) = 0;
    virtual bool pause(std::chrono::milliseconds time) = 0;
  };
  // Each connection, once its request is read, is answered by `answer` and then closed.
  UnixHttpServer(std::filesystem::path path, std::function<void(Connection&)> answer);
  ~UnixHttpServer();
  UnixHttpServer(const UnixHttpServer&) = delete;
  UnixHttpServer& operator=(const UnixHttpServer&) = delete;

  std::vector<std::string> requests() const;

 private:
  UnixHttpServer(std::filesystem::path path, std::vector<std::optional<std::string>> answers,
                 std::function<void(const std::string&)> onRequest, std::function<void(Connection&)> answerByHand);
  void serve();

  std::filesystem::path path_;
  std::vector<std::optional<std::string>> answers_;
  std::function<void(const std::string&)> onRequest_;
  std::function<void(Connection&)> answerByHand_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace zelk::testing

// Server is the long-running half of `serve`: it listens on a Unix socket that only processes
// of the same user may use, runs one "conn" thread per client that reads newline-delimited JSON
// requests and writes one reply line each, and hands "watch" to the watch streams. Threads hold
// the server weakly: once it no longer exists they end at their next step. Destroying a server
// stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/server_config.h"
#include "service/server_context.h"
#include "service/socket_listener.h"

namespace messagesd {

class Connection;
class RequestHandler;

class Server : public ServerContext, public std::enable_shared_from_this<Server> {
 public:
  using Config = ServerConfig;
  using Clock = ServerContext::Clock;
  using LogSink = std::function<void(const std::string&)>;

  // The server of `serve`: the socket operations and watch streams over the configured
  // database, names from `names`, sends through `sender`, attachment contents read with an
  // AttachmentReader that holds `transcriber`. `now` defaults to the system clock.
  static std::shared_ptr<Server> make(Config config, std::shared_ptr<NameResolver> names,
                                      std::shared_ptr<MessageSender> sender,
                                      std::shared_ptr<AudioTranscriber> transcriber, Clock now = nullptr);
  // A server whose requests go to `handler`, with the system clock.
  static std::shared_ptr<Server> make(Config config, std::shared_ptr<RequestHandler> handler);

  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket, binds, listens and starts the "accept" thread. Throws HelperError or
  // std::filesystem::filesystem_error (folder creation). Called once.
  void start();
  // Stops accepting and removes the socket file. Open connections stay; watch streams end at
  // their next poll. Safe from any thread, also when start never succeeded.
  void stop();
  bool stopped() const override;
  // The socket file start bound; none before a successful start.
  std::optional<FileIdentity> socketFile() const;

  const Config& config() const override { return config_; }
  std::chrono::system_clock::time_point now() const override { return now_(); }
  const Clock& clock() const override { return now_; }
  NameResolver& names() const override { return *names_; }
  MessageSender* sender() const override { return sender_.get(); }
  AudioTranscriber& transcriber() const override { return *transcriber_; }
  const AttachmentReader& reader() const override { return *reader_; }
  SendLimit& sendLimit() const override { return *sendLimit_; }

  // Replaces the diagnostic sink (before start). The default writes "zelk-messages: " + line
  // + "\n" to standard error in one write.
  // Has the decoders say in this server's log, once, how they are confined and what is wrong
  // with their program, and later what goes wrong with it.
  void logDecoders();
  void setLog(LogSink sink) { log_ = std::move(sink); }
  void log(const std::string& line) const override;

  // Watch streams whose threads are still running; they may outlive their connection by up to
  // one poll interval.
  int runningWatches() const { return watchThreads_->load(); }
  std::shared_ptr<std::atomic<int>> watchThreadCounter() const override { return watchThreads_; }
  std::shared_ptr<ServerContext> sharedContext() override { return shared_from_this(); }

 protected:
  Server(Config config, Clock now);
  void setHandler(std::shared_ptr<RequestHandler> handler) { handler_ = std::move(handler); }

 private:
  void startConnection(int fd);
  static void serveConnection(const std::weak_ptr<Server>& weak, const std::shared_ptr<Connection>& connection);

  const Config config_;
  Clock now_;
  LogSink log_;
  std::shared_ptr<RequestHandler> handler_;
  std::shared_ptr<NameResolver> names_;
  std::shared_ptr<MessageSender> sender_;
  std::shared_ptr<AudioTranscriber> transcriber_;
  std::shared_ptr<AttachmentReader> reader_;
  std::shared_ptr<SendLimit> sendLimit_;
  std::shared_ptr<std::atomic<int>> watchThreads_ = std::make_shared<std::atomic<int>>(0);

  mutable std::mutex lock_;  // guards stopped_ and listener_
  bool stopped_ = false;
  bool started_ = false;
  std::shared_ptr<SocketListener> listener_;
  std::optional<FileIdentity> socketFile_;  // the socket file start bound
};

}  // namespace messagesd

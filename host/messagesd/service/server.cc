/*
 * Owns one listening socket, a detached accept thread and one detached thread per accepted
 * connection, plus the shared services the request handler uses: names, transcriber, attachment
 * reader, optional sender and send limit. Servers are made through make as shared_ptr, because the
 * threads hold weak_ptrs and stop serving once the server is gone or stopped. start opens the
 * socket and begins accepting; each connection thread frames lines and passes them to dispatchLine
 * until the client or the server goes away; stop, also run by the destructor, shuts the listener
 * and removes the socket file.
 */
#include "service/server.h"

#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "attachments/attachment_reader.h"
#include "base/helper_error.h"
#include "base/thread_name.h"
#include "decoder/decoders.h"
#include "platform/audio_transcriber.h"
#include "platform/name_resolver.h"
#include "send/message_sender.h"
#include "send/send_limit.h"
#include "service/connection.h"
#include "service/dispatch.h"
#include "service/line_framer.h"
#include "service/operations.h"
#include "service/request_handler.h"
#include "service/socket_listener.h"

namespace messagesd {
namespace {

void writeToStderr(const std::string& line) {
  // Each log line is prefixed and written with a single write call; a short or failed write is
  // ignored.
  std::string out = "zelk-messages: " + line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

}  // namespace

Server::Server(Config config, Clock now)
    : config_(std::move(config)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      log_(writeToStderr),
      sendLimit_(std::make_shared<SendLimit>(config_.sendsPerMinute)) {}

// Builds a server around a given handler, with no-op name and transcriber services and no sender.
std::shared_ptr<Server> Server::make(Config config, std::shared_ptr<RequestHandler> handler) {
  std::shared_ptr<Server> server(new Server(std::move(config), nullptr));
  server->names_ = std::make_shared<NoNames>();
  server->transcriber_ = std::make_shared<NoTranscriber>();
  server->reader_ = std::make_shared<AttachmentReader>(server->transcriber_);
  server->setHandler(std::move(handler));
  return server;
}

std::shared_ptr<Server> Server::make(Config config, std::shared_ptr<NameResolver> names,
                                     std::shared_ptr<MessageSender> sender,
                                     std::shared_ptr<AudioTranscriber> transcriber, Clock now) {
  std::shared_ptr<Server> server(new Server(std::move(config), std::move(now)));
  // Absent names or transcriber are replaced by no-op ones; a null sender stays null, and the send
  // op then refuses.
  server->names_ = names ? std::move(names) : std::make_shared<NoNames>();
  server->sender_ = std::move(sender);
  server->transcriber_ = transcriber ? std::move(transcriber) : std::make_shared<NoTranscriber>();
  server->reader_ = std::make_shared<AttachmentReader>(server->transcriber_);
  // The operations refer back to the server that owns them.
  server->setHandler(std::make_shared<Operations>(*server));
  return server;
}

Server::~Server() { stop(); }

// Logging never throws to its caller; a failing log function is ignored.
void Server::log(const std::string& line) const {
  try {
    if (log_) log_(line);
  } catch (...) {
  }
}

bool Server::stopped() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stopped_;
}

std::optional<FileIdentity> Server::socketFile() const {
  std::lock_guard<std::mutex> guard(lock_);
  return socketFile_;
}

void Server::start() {
  // Every request and watch poll opens its own connection on its own thread; SQLite's memory
  // statistics would serialise all of their allocations on one global mutex. The setting only
  // takes before SQLite's first use and is refused harmlessly after it.
  static std::once_flag sqliteConfigured;
  std::call_once(sqliteConfigured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A second start is refused.
    if (started_) throw HelperError("bad_request", "server already started");
    started_ = true;
  }
  std::shared_ptr<SocketListener> listener = SocketListener::open(config_.socketPath);

  {
    std::lock_guard<std::mutex> guard(lock_);
    listener_ = listener;
    socketFile_ = listener->file();
  }
  std::weak_ptr<Server> weak = weak_from_this();
  try {
    // The thread holds the listener but only a weak_ptr to the server, so it does not keep the
    // server alive; it accepts while the server exists and is not stopped, and closes any
    // descriptor accepted after the server is gone.
    std::thread([weak, listener] {
      nameThisThread("accept");
      try {
        listener->acceptLoop(
            [&weak] {
              auto server = weak.lock();
              return server && !server->stopped();
            },
            [&weak](int fd) {
              if (auto server = weak.lock()) {
                server->startConnection(fd);
              } else {
                ::close(fd);
              }
            });
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    // If the thread cannot be created, the listener opened above is shut down and the socket file
    // removed before the error goes up.
    stop();
    throw;
  }
}

void Server::logDecoders() {
  DecoderPool& decoders = reader_->decoders().pool();
  // The decoder pool logs through a weak_ptr, so it does not keep the server alive.
  decoders.setLog([weak = weak_from_this()](const std::string& line) {
    if (auto server = weak.lock()) server->log(line);
  });
  decoders.state();
}

void Server::stop() {
  std::shared_ptr<SocketListener> listener;
  std::optional<FileIdentity> socketFile;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Setting stopped_ ends the accept loop's condition; moving listener_ out makes a later stop,
    // such as the destructor's after an explicit one, skip the shutdown.
    stopped_ = true;
    listener = std::move(listener_);
    socketFile = socketFile_;
  }
  // The accept thread keeps the descriptor open until it has left accept, so the number
  // cannot be reused under it.
  if (listener) listener->shutdown();
  removeSocketFile(config_.socketPath, socketFile);
}

void Server::startConnection(int fd) {
  auto connection = std::make_shared<Connection>(fd);
  std::weak_ptr<Server> weak = weak_from_this();
  try {
    std::thread([weak, connection] {
      nameThisThread("conn");
      serveConnection(weak, connection);
    }).detach();
  } catch (...) {
    // If no thread can be started, the connection is closed at once.
    connection->finish();
  }
}

void Server::serveConnection(const std::weak_ptr<Server>& weak, const std::shared_ptr<Connection>& connection) {
  // A read whose client closes this connection stops waiting for a decoder and decoding.
  const DecodeClient client(connection->fd());
  try {
    LineFramer framer;
    char buffer[16384];
    bool serverGone = false;
    auto onLine = [&](std::string_view line) {
      // Once the server is gone, the remaining lines of this read are dropped and the loop ends
      // after it.
      if (serverGone) return;
      auto server = weak.lock();
      if (!server) {
        serverGone = true;
        return;
      }
      dispatchLine(line, connection, *server->handler_);
    };
    while (!connection->closed()) {
      ssize_t n = ::read(connection->fd(), buffer, sizeof buffer);
      if (n > 0) {
        // A false return means more than LineFramer::kMaxPending bytes wait without a newline; the
        // connection is then dropped.
        if (!framer.feed(std::string_view(buffer, static_cast<size_t>(n)), onLine)) break;
        if (serverGone) break;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // end of stream or a read error; a partial last line is dropped
      }
    }
  } catch (...) {
  }
  // Reached on every exit, a swallowed exception included, so the descriptor is always closed.
  connection->finish();
}

}  // namespace messagesd

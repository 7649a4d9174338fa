#include "service/watch.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/helper_error.h"
#include "base/thread_name.h"
#include "platform/name_resolver.h"
#include "service/connection.h"
#include "service/dispatch.h"
#include "service/request_args.h"
#include "service/server_context.h"
#include "store/chat_store.h"

namespace messagesd {

using nlohmann::json;

namespace {

constexpr int kDefaultMaxAgeSec = 1800;

struct Failure {
  std::string code;
  std::string message;
};

// Code and message of the exception in flight.
Failure currentFailure() {
  try {
    throw;
  } catch (const HelperError& e) {
    return {e.code(), e.message()};
  } catch (const std::exception& e) {
    return {"db", e.what()};
  } catch (...) {
    return {"db", "unknown failure"};
  }
}

class Stream {
 public:
  Stream(std::weak_ptr<ServerContext> server, std::shared_ptr<Connection> connection, json id, int64_t cursor,
         int maxAgeSec, Visibility visibility)
      : server_(std::move(server)),
        connection_(std::move(connection)),
        id_(std::move(id)),
        cursor_(cursor),
        maxAgeSec_(maxAgeSec),
        visibility_(std::move(visibility)) {}

  void run() {
    for (;;) {
      double pause = 0;
      {
        auto server = server_.lock();
        if (!server || connection_->closed() || server->stopped()) return;
        poll(*server);
        pause = server->config().pollInterval;
      }  // the server is not held while sleeping, so it can go away meanwhile
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    }
  }

 private:
  void poll(ServerContext& server) {
    ChatStore::IncomingBatch batch;
    try {
      ChatStore store(server.config().dbPath, server.clock());
      batch = store.incoming(cursor_, maxAgeSec_, visibility_);
    } catch (...) {
      report(currentFailure());
      return;
    }
    if (lastError_) {
      send({{"id", id_}, {"event", "resumed"}});
      lastError_.reset();
    }
    std::map<std::string, std::string> names;
    try {
      std::set<std::string> from;
      for (const json& message : batch.messages)
        if (auto it = message.find("from"); it != message.end() && it->is_string()) from.insert(it->get<std::string>());
      if (!from.empty()) names = server.names().names(std::vector<std::string>(from.begin(), from.end()));
    } catch (...) {
      // Names are a courtesy: messages go out without them rather than not at all.
    }
    for (json& message : batch.messages) {
      if (auto it = message.find("from"); it != message.end() && it->is_string()) {
        if (auto name = names.find(it->get<std::string>()); name != names.end()) message["fromName"] = name->second;
      }
      int64_t rowId = 0;
      if (auto it = message.find("id"); it != message.end() && it->is_number_integer()) rowId = it->get<int64_t>();
      send({{"id", id_}, {"event", "message"}, {"message", std::move(message)}, {"rowId", rowId}});
    }
    if (batch.cursor != cursor_) {
      cursor_ = batch.cursor;
      send({{"id", id_}, {"event", "cursor"}, {"rowId", cursor_}});
    }
  }

  // One event per distinct message: the same text again (whatever its code) stays quiet.
  void report(const Failure& failure) {
    if (lastError_ && *lastError_ == failure.message) return;
    send({{"id", id_}, {"event", "error"}, {"error", {{"code", failure.code}, {"message", failure.message}}}});
    lastError_ = failure.message;
  }

  void send(const json& line) { connection_->send(line); }

  std::weak_ptr<ServerContext> server_;
  std::shared_ptr<Connection> connection_;
  json id_;
  int64_t cursor_;
  int maxAgeSec_;
  Visibility visibility_;
  std::optional<std::string> lastError_;
};

// Counts a running stream thread for as long as it lives.
class Running {
 public:
  explicit Running(std::shared_ptr<std::atomic<int>> counter) : counter_(std::move(counter)) { ++*counter_; }
  ~Running() { --*counter_; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> counter_;
};

}  // namespace

void startWatch(const std::shared_ptr<ServerContext>& server, const json& id, const json& args,
                const std::shared_ptr<Connection>& connection) {
  try {
    Visibility visibility = args::visibility(args);
    int maxAgeSec = args::integer(args, "maxAgeSec").value_or(kDefaultMaxAgeSec);
    int64_t newest = 0;
    try {
      ChatStore store(server->config().dbPath, server->clock());
      newest = store.maxRowId();
    } catch (...) {
      Failure failure = currentFailure();
      connection->send(errorReply(id, failure.code, failure.message));
      return;
    }
    auto since = args::integer64(args, "sinceRowId");
    int64_t cursor = since && *since > 0 && *since <= newest ? *since : newest;

    // Counted before the reply goes out, so a client that has the reply sees the stream.
    auto running = std::make_shared<Running>(server->watchThreadCounter());
    auto stream = std::make_shared<Stream>(server, connection, id, cursor, maxAgeSec, std::move(visibility));
    connection->send({{"id", id}, {"ok", true}, {"result", {{"rowId", cursor}}}});

    try {
      std::thread([stream, running] {
        nameThisThread("watch");
        try {
          stream->run();
        } catch (...) {
          // A stream that cannot go on ends; the connection and the server carry on.
        }
      }).detach();
    } catch (const std::exception& e) {
      // The start reply is out already: the client learns from an error event instead.
      connection->send({{"id", id}, {"event", "error"}, {"error", {{"code", "db"}, {"message", e.what()}}}});
    }
  } catch (...) {
    // Allocation failures only; the connection thread must live on.
  }
}

}  // namespace messagesd

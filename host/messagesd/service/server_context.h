// ServerContext is what the operations and the watch streams need of the server that runs
// them: its configuration, clock, names, sender, attachment reader, send limit and log, whether
// it was stopped, and the count of running watch threads. Watch threads hold it weakly (through
// sharedContext()) and end at their next step once it is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/server_config.h"

namespace messagesd {

class AttachmentReader;
class AudioTranscriber;
class MessageSender;
class NameResolver;
class SendLimit;

class ServerContext {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  virtual ~ServerContext() = default;

  virtual const ServerConfig& config() const = 0;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual const Clock& clock() const = 0;
  virtual NameResolver& names() const = 0;
  // None when the server has no way to send.
  virtual MessageSender* sender() const = 0;
  virtual AudioTranscriber& transcriber() const = 0;
  virtual const AttachmentReader& reader() const = 0;
  // The sends admitted within the last minute, shared by every connection.
  virtual SendLimit& sendLimit() const = 0;
  virtual void log(const std::string& line) const = 0;
  virtual bool stopped() const = 0;
  // Counts the watch threads still running.
  virtual std::shared_ptr<std::atomic<int>> watchThreadCounter() const = 0;
  // The context as its owner shares it; throws std::bad_weak_ptr when no shared_ptr owns it.
  virtual std::shared_ptr<ServerContext> sharedContext() = 0;
};

}  // namespace messagesd

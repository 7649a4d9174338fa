// Runs the commands the pages invoke. The name is looked up in the table; an unknown name is
// rejected without reaching any body. Synchronous commands run at once on the calling thread (the
// main loop, so in arrival order); asynchronous ones on a pool of worker threads, several at once,
// their outcome handed back through Shell::runOnMain; a command that answers later starts at once
// and its outcome comes back through Shell::runOnMain too. Every call gets exactly one reply.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"

namespace zelk {

class CommandDispatcher {
 public:
  using Reply = std::function<void(const CommandResult&)>;

  CommandDispatcher(App& app, CommandTable table, unsigned workers = 4);
  // Waits for running commands; queued ones are dropped unanswered.
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Called on the main thread for each call from the page in `window`.
  void dispatch(const std::string& window, const std::string& command, nlohmann::json args, Reply reply);

 private:
  void work();

  App& app_;
  const CommandTable table_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The rejection text of a command name that is not in the table.
std::string unknownCommandText(const std::string& command);

}  // namespace zelk

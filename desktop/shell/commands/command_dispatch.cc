#include "commands/command_dispatch.h"

#include <algorithm>

#include "app_handle.h"

namespace zelk {

std::string unknownCommandText(const std::string& command) { return "command " + command + " not found"; }

namespace {

// CommandTable::invoke turns standard exceptions into failures; anything else thrown by a body
// must not reach the main loop or end a worker either.
CommandResult runGuarded(const Command& command, const CommandCall& call) {
  try {
    return CommandTable::invoke(command, call);
  } catch (...) {
    return CommandResult::failure("command " + call.command + " failed");
  }
}

}  // namespace

CommandDispatcher::CommandDispatcher(App& app, CommandTable table, unsigned workers)
    : app_(app), table_(std::move(table)) {
  for (unsigned i = 0; i < std::max(1u, workers); ++i) workers_.emplace_back([this] { work(); });
}

CommandDispatcher::~CommandDispatcher() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void CommandDispatcher::dispatch(const std::string& window, const std::string& command, nlohmann::json args,
                                 Reply reply) {
  const Command* found = table_.find(command);
  if (!found) {
    reply(CommandResult::failure(unknownCommandText(command)));
    return;
  }
  if (found->start) {
    // Started here, in arrival order; the outcome comes back to the main loop when it is ready.
    Shell& shell = app_.shell();
    auto replyLater = std::make_shared<Reply>(std::move(reply));
    Answer answer = [&shell, replyLater](CommandResult result) {
      shell.runOnMain([replyLater, result = std::move(result)] { (*replyLater)(result); });
    };
    try {
      CommandTable::start(*found, CommandCall{app_, window, command, args}, answer);
    } catch (...) {
      answer(CommandResult::failure("command " + command + " failed"));
    }
    return;
  }
  if (!found->async) {
    reply(runGuarded(*found, CommandCall{app_, window, command, args}));
    return;
  }
  auto task = [this, found, window, command, args = std::move(args), reply = std::move(reply)]() mutable {
    auto result = std::make_shared<CommandResult>(runGuarded(*found, CommandCall{app_, window, command, args}));
    app_.shell().runOnMain([reply = std::move(reply), result] { reply(*result); });
  };
  {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void CommandDispatcher::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // Only a failing runOnMain can get here; the worker must outlive it.
    }
  }
}

}  // namespace zelk

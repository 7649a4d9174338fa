// The events of one setup run on their way to every window, with at most `limit` of them sent and
// not yet taken by the pages (Shell::emitAllTaken). A sender waits for room, so that a tool that
// writes faster than the pages take its events waits on its own pipe, instead of filling the main
// loop's queue and the pages' memory. A run's reader threads share one pacer and its room; each
// sender's events keep their order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace zelk {

class Shell;

class EventPacer {
 public:
  EventPacer(Shell& shell, size_t limit);

  // Sends the event to every window once fewer than `limit` are untaken; waits until then.
  void emitAll(const std::string& event, const nlohmann::ordered_json& payload);

 private:
  // Outlives the pacer: a page may take an event after its run has ended.
  struct Room {
    std::mutex lock;
    std::condition_variable freed;
    size_t untaken = 0;
  };

  Shell& shell_;
  const size_t limit_;
  const std::shared_ptr<Room> room_ = std::make_shared<Room>();
};

}  // namespace zelk

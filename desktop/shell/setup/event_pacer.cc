#include "setup/event_pacer.h"

#include <algorithm>

#include "shell.h"

namespace zelk {

EventPacer::EventPacer(Shell& shell, size_t limit) : shell_(shell), limit_(std::max<size_t>(limit, 1)) {}

void EventPacer::emitAll(const std::string& event, const nlohmann::ordered_json& payload) {
  {
    std::unique_lock<std::mutex> guard(room_->lock);
    room_->freed.wait(guard, [&] { return room_->untaken < limit_; });
    ++room_->untaken;
  }
  shell_.emitAllTaken(event, payload, [room = room_] {
    std::lock_guard<std::mutex> guard(room->lock);
    --room->untaken;
    room->freed.notify_all();
  });
}

}  // namespace zelk

// blocking(timeout, op) runs `op` (returning std::optional<T>) on a thread of its own and waits
// for it at most `timeout`. It answers op's value, or none when op failed (threw or answered
// none) or did not finish in time. A late op runs on and its result is dropped: the box it
// writes into is shared, so nothing it touches goes away under it. Everything `op` needs must
// be captured by value for the same reason.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace messagesd {

template <typename T>
struct BlockingBox {
  std::mutex lock;
  std::condition_variable signal;
  bool done = false;
  std::optional<T> value;
};

template <typename Op>
auto blocking(std::chrono::duration<double> timeout, Op op) -> std::invoke_result_t<Op> {
  using Result = std::invoke_result_t<Op>;
  using T = typename Result::value_type;
  auto box = std::make_shared<BlockingBox<T>>();
  try {
    std::thread([box, op = std::move(op)]() mutable {
      Result value;
      try {
        value = op();
      } catch (...) {
        value.reset();
      }
      {
        std::lock_guard<std::mutex> hold(box->lock);
        box->value = std::move(value);
        box->done = true;
      }
      box->signal.notify_all();
    }).detach();
  } catch (...) {
    return std::nullopt;  // no thread could be started
  }
  std::unique_lock<std::mutex> hold(box->lock);
  if (!box->signal.wait_for(hold, timeout, [&] { return box->done; })) return std::nullopt;
  return std::move(box->value);
}

}  // namespace messagesd

// The app handle every part of zelk-desktop is given: the configuration, the shell (windows and
// events) and the managed state, one shared object per type, registered once at start-up.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>

#include "config.h"
#include "shell.h"

namespace zelk {

class App {
 public:
  App(Config config, Shell& shell) : config_(std::move(config)), shell_(shell) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Config& config() const { return config_; }
  Shell& shell() { return shell_; }

  // Registers `value` as the managed state of type T (replacing an earlier one).
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> guard(lock_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }

  // The managed state of type T; throws std::logic_error when none was registered.
  template <class T>
  T& state() {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) throw std::logic_error("no managed state of this type");
    return *std::any_cast<std::shared_ptr<T>&>(it->second);
  }

 private:
  const Config config_;
  Shell& shell_;
  std::mutex lock_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace zelk

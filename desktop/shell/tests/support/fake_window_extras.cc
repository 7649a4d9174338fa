#include "fake_window_extras.h"

namespace zelk::testing {

bool FakeWindowExtras::unminimizeWindow(const std::string& label) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back("unminimize " + label);
  return shell_.hasWindow(label);
}

bool FakeWindowExtras::hideOnClose(const std::string& label) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back("hideOnClose " + label);
  if (!shell_.hasWindow(label)) return false;
  hidesOnClose_.insert(label);
  return true;
}

bool FakeWindowExtras::disableNativeDrop(const std::string& label) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back("noDrop " + label);
  return shell_.hasWindow(label);
}

bool FakeWindowExtras::evaluateScript(const std::string& label, const std::string& script) {
  std::lock_guard<std::mutex> guard(lock_);
  scripts_.push_back({label, script});
  return shell_.hasWindow(label);
}

std::optional<bool> FakeWindowExtras::windowVisible(const std::string& label) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = visible.find(label);
  if (it == visible.end() || !shell_.hasWindow(label)) return std::nullopt;
  return it->second;
}

std::optional<bool> FakeWindowExtras::windowFocused(const std::string& label) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = focused.find(label);
  if (it == focused.end() || !shell_.hasWindow(label)) return std::nullopt;
  return it->second;
}

void FakeWindowExtras::requestClose(const std::string& label) {
  bool hides;
  {
    std::lock_guard<std::mutex> guard(lock_);
    hides = hidesOnClose_.count(label) > 0;
  }
  if (hides) {
    shell_.hideWindow(label);
  } else {
    shell_.closeWindow(label);
  }
}

std::vector<std::string> FakeWindowExtras::calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

std::vector<EvaluatedScript> FakeWindowExtras::scripts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return scripts_;
}

}  // namespace zelk::testing

#include "fake_shell.h"

#include <algorithm>

namespace zelk::testing {

bool FakeShell::hasWindow(const std::string& label) {
  std::lock_guard<std::mutex> guard(lock_);
  return windows_.count(label) > 0;
}

bool FakeShell::buildWindow(const WindowSpec& spec) {
  std::lock_guard<std::mutex> guard(lock_);
  if (failBuilds) return false;
  windows_[spec.label] = spec;
  built_.push_back(spec);
  calls_.push_back("build " + spec.label);
  return true;
}

bool FakeShell::showWindow(const std::string& label) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back("show " + label);
  return windows_.count(label) > 0;
}

bool FakeShell::focusWindow(const std::string& label) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back("focus " + label);
  return windows_.count(label) > 0;
}

bool FakeShell::hideWindow(const std::string& label) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back("hide " + label);
  return windows_.count(label) > 0;
}

bool FakeShell::setWindowTheme(const std::string& label, const std::optional<std::string>& theme) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back("theme " + label + " " + theme.value_or("system"));
  return windows_.count(label) > 0;
}

std::vector<std::string> FakeShell::windowLabels() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> out;
  for (const auto& entry : windows_) out.push_back(entry.first);
  return out;
}

bool FakeShell::emitAll(const std::string& event, const nlohmann::ordered_json& payload) {
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back({"*", event, payload});
  return true;
}

bool FakeShell::emitTo(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) {
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back({label, event, payload});
  return windows_.count(label) > 0;
}

void FakeShell::emitAllTaken(const std::string& event, const nlohmann::ordered_json& payload,
                             std::function<void()> taken) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back({"*", event, payload});
    if (holdTakes_) {
      held_.push_back(std::move(taken));
      mostHeld_ = std::max(mostHeld_, held_.size());
      return;
    }
  }
  taken();
}

void FakeShell::holdTakes(bool hold) {
  std::lock_guard<std::mutex> guard(lock_);
  holdTakes_ = hold;
}

size_t FakeShell::releaseTakes() {
  std::deque<std::function<void()>> taken;
  {
    std::lock_guard<std::mutex> guard(lock_);
    taken.swap(held_);
  }
  for (auto& take : taken) take();
  return taken.size();
}

size_t FakeShell::heldTakes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return held_.size();
}

size_t FakeShell::mostHeldTakes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return mostHeld_;
}

void FakeShell::notify(const std::string& title, const std::string& body) {
  std::lock_guard<std::mutex> guard(lock_);
  notifications_.push_back({title, body});
}

void FakeShell::runOnMain(std::function<void()> task) { task(); }

void FakeShell::exit(int code) {
  std::lock_guard<std::mutex> guard(lock_);
  exits_.push_back(code);
}

void FakeShell::closeWindow(const std::string& label) {
  std::lock_guard<std::mutex> guard(lock_);
  windows_.erase(label);
}

std::vector<WindowSpec> FakeShell::built() const {
  std::lock_guard<std::mutex> guard(lock_);
  return built_;
}

std::vector<std::string> FakeShell::calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

std::vector<SentEvent> FakeShell::events() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

std::vector<Notification> FakeShell::notifications() const {
  std::lock_guard<std::mutex> guard(lock_);
  return notifications_;
}

std::vector<int> FakeShell::exits() const {
  std::lock_guard<std::mutex> guard(lock_);
  return exits_;
}

}  // namespace zelk::testing

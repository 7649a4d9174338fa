// A Shell that records what it was asked: windows built, shown, hidden; events and notifications
// sent.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "shell.h"

namespace zelk::testing {

struct Notification {
  std::string title, body;
  bool operator==(const Notification&) const = default;
};
inline void PrintTo(const Notification& n, std::ostream* out) { *out << '"' << n.title << "\" \"" << n.body << '"'; }

struct SentEvent {
  std::string target;  // a window label, or "*" for all windows
  std::string event;
  nlohmann::ordered_json payload;
};

class FakeShell : public Shell {
 public:
  bool hasWindow(const std::string& label) override;
  bool buildWindow(const WindowSpec& spec) override;
  bool showWindow(const std::string& label) override;
  bool focusWindow(const std::string& label) override;
  bool hideWindow(const std::string& label) override;
  bool setWindowTheme(const std::string& label, const std::optional<std::string>& theme) override;
  std::vector<std::string> windowLabels() override;
  bool emitAll(const std::string& event, const nlohmann::ordered_json& payload) override;
  bool emitTo(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) override;
  // Recorded as emitAll; the page takes it at once, unless takes are held.
  void emitAllTaken(const std::string& event, const nlohmann::ordered_json& payload,
                    std::function<void()> taken) override;
  void notify(const std::string& title, const std::string& body) override;
  // Runs the task at once on the calling thread.
  void runOnMain(std::function<void()> task) override;
  void exit(int code) override;

  // Forgets a window, as when the user closes it.
  void closeWindow(const std::string& label);

  // While held, events sent by emitAllTaken stay untaken, as with a page that has not got to them.
  void holdTakes(bool hold);
  // Takes the held events, oldest first (outside the shell's lock); answers how many there were.
  size_t releaseTakes();
  size_t heldTakes() const;
  size_t mostHeldTakes() const;  // the most that were held at once

  std::vector<WindowSpec> built() const;
  std::vector<std::string> calls() const;  // "show main", "focus main", "hide chat", "theme main dark", ...
  std::vector<SentEvent> events() const;
  std::vector<Notification> notifications() const;
  std::vector<int> exits() const;
  bool failBuilds = false;

 private:
  mutable std::mutex lock_;
  std::map<std::string, WindowSpec> windows_;
  std::vector<WindowSpec> built_;
  std::vector<std::string> calls_;
  std::vector<SentEvent> events_;
  std::vector<Notification> notifications_;
  std::vector<int> exits_;
  bool holdTakes_ = false;
  std::deque<std::function<void()>> held_;
  size_t mostHeld_ = 0;
};

}  // namespace zelk::testing

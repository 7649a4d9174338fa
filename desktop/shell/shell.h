// The seam between the app's own logic and the windowing toolkit: windows by label, events to
// pages, desktop notifications, the main loop and the exit. The GTK/WebKit implementation lives
// in gtk/; tests use a recording fake (tests/support/fake_shell.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk {

struct WindowSpec {
  std::string label;  // "main", "chat", "settings"
  std::string page;   // a built-in page such as "index.html"
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  std::vector<std::string> initScripts;  // run before the page's own scripts, in order
  std::optional<std::string> theme;      // "dark", "light", or none to follow the system
  bool capture = false;                  // always on top, built without focus
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual bool hasWindow(const std::string& label) = 0;
  // Each answers false when the window does not exist or the request failed.
  virtual bool buildWindow(const WindowSpec& spec) = 0;
  virtual bool showWindow(const std::string& label) = 0;
  virtual bool focusWindow(const std::string& label) = 0;
  virtual bool hideWindow(const std::string& label) = 0;
  virtual bool setWindowTheme(const std::string& label, const std::optional<std::string>& theme) = 0;
  virtual std::vector<std::string> windowLabels() = 0;

  // Events reach the pages' listeners with the payload as JSON, keys in the order given; false
  // when it could not be sent.
  virtual bool emitAll(const std::string& event, const nlohmann::ordered_json& payload) = 0;
  virtual bool emitTo(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) = 0;
  // As emitAll; `taken` runs once, from any thread, when every page has run the event's listeners
  // or no longer can (its window went away); at once when no window is open. A sender that waits
  // for it goes no faster than the pages take its events.
  virtual void emitAllTaken(const std::string& event, const nlohmann::ordered_json& payload,
                            std::function<void()> taken) = 0;

  // Tells the user what no window shows (a failure of a menu entry) as a desktop notification;
  // where no notification service takes it, `body` goes to standard error as a line instead.
  // From any thread but the main loop's: it waits for the session bus.
  virtual void notify(const std::string& title, const std::string& body) = 0;

  // Runs `task` on the main loop's thread (from any thread).
  virtual void runOnMain(std::function<void()> task) = 0;
  // Ends the main loop and the process with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace zelk

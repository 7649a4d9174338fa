// Window requests beyond Shell that the chat, settings and appearance code make: bring a window
// back from the dock, ask whether it is visible and focused, make its close button hide it, leave
// file drops to its page, and run a script in its page. The toolkit's shell implements it and is
// set as the app's part (App::setWindowExtras); tests use tests/support/fake_window_extras.h.
// Without it every request counts as failed.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace zelk {

class WindowExtras {
 public:
  virtual ~WindowExtras() = default;

  // Each answers false when the window does not exist or the request failed.
  virtual bool unminimizeWindow(const std::string& label) = 0;
  // A close request on the window hides it instead; the window, its page and its state stay.
  virtual bool hideOnClose(const std::string& label) = 0;
  // The webview stops handling dropped files itself, so drops reach the page as drop events.
  virtual bool disableNativeDrop(const std::string& label) = 0;
  virtual bool evaluateScript(const std::string& label, const std::string& script) = 0;

  // None when the window does not exist or the query failed.
  virtual std::optional<bool> windowVisible(const std::string& label) = 0;
  virtual std::optional<bool> windowFocused(const std::string& label) = 0;
};

// Capture mode (always on top, built without focus) is on when ZELK_CAPTURE is exactly "1" at the
// time a window is built.
inline bool captureRequested() {
  const char* value = std::getenv("ZELK_CAPTURE");
  return value != nullptr && std::string(value) == "1";
}

}  // namespace zelk

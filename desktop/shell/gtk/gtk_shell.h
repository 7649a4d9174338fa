// The Shell over GTK 3 and WebKitGTK: one GtkWindow with one WebKitWebView per label. Every page
// comes from the built-in pages at zelk://localhost/<name>, each response carrying the content
// security policy as a header; the page API script runs first in every page, then the window's
// init scripts in order. Pages' commands go to a CommandDispatcher; events are handed to the pages
// on the main loop, each as a call of the one event function with its name and payload. Closing a
// window destroys it and forgets its label; it never ends the app. Window requests made on another
// thread are carried out on the main thread, which they wait for; events, scripts and runOnMain
// tasks are queued without waiting. An event sent with emitAllTaken counts as taken once each page
// has run its listeners, or its window has gone. The shell also answers the WindowExtras requests.
// Every window carries the app icon, drawn from the face. The webview never handles a file drop
// itself beyond the page: a drop that the page leaves alone would navigate, and windows never
// leave the built-in pages.
//
// gtk/ holds everything that needs the toolkit: this shell, the AppIndicator tray
// (appindicator_tray.h), the keybinder shortcut (global_shortcut.h), the face drawn with cairo
// for the tray and the app icon (face_drawing.h) and the desktop notifications the shell sends
// (desktop_notification.h). Only app/ and the window tests include it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/web_assets.h"
#include "shell.h"
#include "window_extras.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace zelk {

class CommandDispatcher;

inline constexpr const char* kPageScheme = "zelk";

class GtkShell : public Shell, public WindowExtras {
 public:
  // Made on the thread that will run the GTK main loop; GTK must be initialised before the first
  // window is built. `pages` must outlive the shell.
  GtkShell(const PageStore& pages, std::string contentSecurityPolicy);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Where the pages' commands go (main thread, before the first window); null rejects them all.
  void setDispatcher(CommandDispatcher* dispatcher);
  // Run on the main thread by exit(code); it must end the main loop.
  void setExitHandler(std::function<void(int)> handler);

  bool hasWindow(const std::string& label) override;
  bool buildWindow(const WindowSpec& spec) override;
  bool showWindow(const std::string& label) override;
  bool focusWindow(const std::string& label) override;
  bool hideWindow(const std::string& label) override;
  bool setWindowTheme(const std::string& label, const std::optional<std::string>& theme) override;
  std::vector<std::string> windowLabels() override;
  bool emitAll(const std::string& event, const nlohmann::ordered_json& payload) override;
  bool emitTo(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) override;
  void emitAllTaken(const std::string& event, const nlohmann::ordered_json& payload,
                    std::function<void()> taken) override;
  void notify(const std::string& title, const std::string& body) override;
  void runOnMain(std::function<void()> task) override;
  void exit(int code) override;

  bool unminimizeWindow(const std::string& label) override;
  bool hideOnClose(const std::string& label) override;
  bool disableNativeDrop(const std::string& label) override;
  bool evaluateScript(const std::string& label, const std::string& script) override;
  std::optional<bool> windowVisible(const std::string& label) override;
  std::optional<bool> windowFocused(const std::string& label) override;

  // The address a built-in page is loaded from.
  static std::string pageUri(const std::string& page);

 private:
  struct Window;
  bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }
  bool callOnMain(const std::function<bool()>& request);
  // Runs `request` on the main thread with the window of `label`; false when there is none.
  bool withWindow(const std::string& label, const std::function<void(Window&)>& request);
  void evaluateLater(const std::string& label, std::shared_ptr<const std::string> script);
  // Hands the event to the pages of `label` (every page when empty); `taken`, if any, runs once they
  // all have run its listeners.
  void emitLater(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload,
                 std::function<void()> taken);
  WebKitWebContext* context();
  void forget(Window* window);
  void dispatchInvocation(Window* window, const std::string& text, void* reply, void* jscContext);
  static void serveRequest(void* request, void* self);
  static void windowDestroyed(void* widget, void* window);
  static int scriptMessage(void* manager, void* value, void* reply, void* window);

  const PageStore& pages_;
  const std::string contentSecurityPolicy_;
  const std::thread::id mainThread_;
  CommandDispatcher* dispatcher_ = nullptr;
  std::function<void(int)> exitHandler_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  // Queued events and exits hold this weakly: a shell gone before they run is left alone.
  std::shared_ptr<GtkShell*> self_ = std::make_shared<GtkShell*>(this);
  bool initialPreferDarkKnown_ = false;
  int initialPreferDark_ = 0;
};

}  // namespace zelk

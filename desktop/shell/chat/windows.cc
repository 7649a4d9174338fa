#include "chat/windows.h"

#include <nlohmann/json.hpp>

#include "appearance/appearance.h"
#include "platform/utf8_text.h"
#include "window_extras.h"

namespace zelk::chat {

WindowSpec windowSpec(App& app, const std::string& label, const std::string& page, const std::string& title,
                      const std::optional<std::string>& pane, WindowSize size) {
  WindowSpec spec;
  spec.label = label;
  spec.page = page;
  spec.title = title;
  spec.width = size.width;
  spec.height = size.height;
  spec.minWidth = size.minWidth;
  spec.minHeight = size.minHeight;
  spec.initScripts = {"window.__ZELK_PANE__ = " + (pane ? jsonString(*pane) : std::string("null")) + ";",
                      appearance::initScript(app)};
  spec.theme = appearance::windowTheme(app);
  spec.capture = captureRequested();
  return spec;
}

void openWindow(App& app, const std::string& label, const std::string& page, const std::string& title,
                const std::optional<std::string>& pane, WindowSize size) {
  Shell& shell = app.shell();
  WindowExtras* extras = app.windowExtras();
  if (shell.hasWindow(label)) {
    if (extras != nullptr) extras->unminimizeWindow(label);
    shell.showWindow(label);
    shell.focusWindow(label);
    shell.emitTo(label, "chat-shown", pane ? nlohmann::ordered_json(*pane) : nlohmann::ordered_json(nullptr));
    return;
  }
  if (!shell.buildWindow(windowSpec(app, label, page, title, pane, size))) return;
  if (extras == nullptr) return;
  // The chat page takes dropped files itself; left to the webview, a drop would navigate away.
  if (label == "chat") extras->disableNativeDrop(label);
  extras->hideOnClose(label);
}

void show(App& app) { openWindow(app, "chat", "chat.html", "Zelk", std::nullopt, {940, 700, 560, 440}); }

void showSettings(App& app, const std::optional<std::string>& pane) {
  openWindow(app, "settings", "settings.html", "Zelk Settings", pane, {860, 640, 680, 460});
}

void toggle(App& app) {
  Shell& shell = app.shell();
  WindowExtras* extras = app.windowExtras();
  if (shell.hasWindow("chat") && extras != nullptr && extras->windowVisible("chat").value_or(false) &&
      extras->windowFocused("chat").value_or(false)) {
    shell.hideWindow("chat");
    return;
  }
  show(app);
}

}  // namespace zelk::chat

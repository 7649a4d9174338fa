// The chat and settings windows. Each is built the first time it is opened and then lives until the
// app exits: its close button hides it, so the page keeps its state and its bridge. Opening an
// existing window brings it back and tells its page the pane through the `chat-shown` event;
// window.__ZELK_PANE__ holds only the pane of the first opening. Every failure inside is ignored.
#pragma once

#include <optional>
#include <string>

#include "app_handle.h"
#include "shell.h"

namespace zelk::chat {

struct WindowSize {
  int width = 0, height = 0, minWidth = 0, minHeight = 0;
};

// The window openWindow builds for a label that does not exist yet.
WindowSpec windowSpec(App& app, const std::string& label, const std::string& page, const std::string& title,
                      const std::optional<std::string>& pane, WindowSize size);

void openWindow(App& app, const std::string& label, const std::string& page, const std::string& title,
                const std::optional<std::string>& pane, WindowSize size);

// The chat window: "chat", chat.html, "Zelk", 940 × 700, at least 560 × 440.
void show(App& app);
// The settings window: "settings", settings.html, "Zelk Settings", 860 × 640, at least 680 × 460,
// opening `pane` first.
void showSettings(App& app, const std::optional<std::string>& pane);
// The chat shortcut: hides the chat window when it is visible and focused, else shows it.
void toggle(App& app);

}  // namespace zelk::chat

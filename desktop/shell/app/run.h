// The program's entry. `run` hands `--verify-update` to the update verifier, reads the
// configuration, assembles the app (managed state, commands, built-in pages on an 8 MiB thread)
// and runs the GTK application until the app itself exits; it returns only for the update check
// or a failed start. The application is single-instance per user session: a later start with
// file URLs hands them to the running one as files opened on the app.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app.h"

namespace zelk {

int run(int argc, char** argv);

// The work done once when the main loop is ready: menu and tray, the endless threads, the
// post-update steps, the chat shortcut, the file hand-over and the first window, in that order.
void setupStep(App& app, bool background);

// Where the local paths of files opened on the app go (also an empty list).
void filesOpened(App& app, std::vector<std::string> paths);

// The text the application id is made from.
inline constexpr const char* kBundleIdentifier = "com.tarnwick.zelk.desktop";
inline constexpr const char* kChatShortcut = "<Alt><Super>g";  // Alt+Super+KeyG

}  // namespace zelk

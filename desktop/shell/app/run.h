// The program's entry. `run` hands `--verify-update` to the update verifier, reads the
// configuration, assembles the app (its parts, commands, built-in pages on an 8 MiB thread)
// and runs the GTK application until the app itself exits; it returns only for the update check
// or a failed start. The application is single-instance per user session: a later start with
// file URLs hands them to the running one as files opened on the app; one without has it show
// its setup window as the menu's Open entry does (unless "--background" finds the host
// installed), and ends with status 0.
//
// app/ holds the program and its start-up: main, this entry, which window opens first
// (first_window.h), the rules for run events (run_events.h) and the built-in pages
// (built_in_pages.h). It is the only folder that reaches the toolkit in gtk/.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app_handle.h"

namespace zelk {

int run(int argc, char** argv);

// The work done once when the main loop is ready: menu and tray, the endless threads, the
// post-update steps, the chat shortcut and the first window, in that order.
void setupStep(App& app, bool background);

// The window ZELK_SCREEN, "--background" and the host's install state ask for, if any.
void openFirstWindow(App& app, bool background);

// Files opened on the app, as URLs: their local paths go to files::handed (also an empty list).
void filesOpened(App& app, const std::vector<std::string>& urls);

inline constexpr const char* kChatShortcut = "<Alt><Super>g";  // Alt+Super+KeyG

}  // namespace zelk

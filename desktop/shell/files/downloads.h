// Saving what the agent sends into ~/Downloads: the name cleaning and the choice of a free name.
// The download commands themselves are members of files::Files (files/files.h).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "command.h"

namespace zelk::files {

// The saved name of a given name: its last "/" or "\" part, control characters and ":" as "_",
// without white space at the ends or leading dots, at most 120 characters, "file" when empty.
std::string cleanName(const std::string& name);

// A free path for `name` in `folder`: the name itself, else "stem (n)ext" for n from 2 to 9999,
// else "stem (pid)ext" unchecked. `taken` says whether a candidate is in use; by default when the
// file system reports on it, following links (a broken link counts as free).
std::filesystem::path uniqueIn(const std::filesystem::path& folder, const std::string& name,
                               const std::function<bool(const std::filesystem::path&)>& taken = {});

// The folder downloads go to: "Downloads" in the home folder named by HOME.
std::filesystem::path downloadsFolder();

// Webview command bodies.
CommandResult downloadBeginCommand(const CommandCall& call);
CommandResult downloadAppendCommand(const CommandCall& call);
CommandResult downloadFinishCommand(const CommandCall& call);
CommandResult downloadAbortCommand(const CommandCall& call);
CommandResult pathOpenCommand(const CommandCall& call);
CommandResult pathRevealCommand(const CommandCall& call);

}  // namespace zelk::files

// The tray's private icon folder: made in $XDG_RUNTIME_DIR (else /tmp) as
// "zelk-tray-<pid>-XXXXXX", the pid being the process that made it. A process that was killed
// or crashed leaves its folder behind; the pid in the name lets a later start tell those folders
// from the ones of instances still running, and remove only them.
#pragma once

#include <filesystem>
#include <optional>

namespace zelk {

// $XDG_RUNTIME_DIR when set and not empty, else /tmp.
std::filesystem::path trayFolderParent();

// A fresh folder (mode 0700) of this process in `parent`; none when it cannot be made.
std::optional<std::filesystem::path> makeTrayFolder(const std::filesystem::path& parent);

// Removes, with what they hold, the folders in `parent` that ended processes left: entries named
// exactly as makeTrayFolder names them, folders (never links) owned by this user, whose pid is no
// live process of this user. Everything else there is left alone.
void removeStaleTrayFolders(const std::filesystem::path& parent);

}  // namespace zelk

// The setup window ("main"): the installer's wizard page index.html. showMain brings an existing
// window forward and tells its page where to go (the `navigate` event), or builds the window with
// the page as its start page (window.__ZELK_START__). Closing the window destroys it; the next
// showMain builds it afresh. Every failure inside is ignored.
#pragma once

#include <optional>
#include <string>

#include "app_handle.h"
#include "shell.h"

namespace zelk {

// The window as showMain builds it, with `page` (or "welcome") as its start page.
WindowSpec mainWindowSpec(App& app, const std::optional<std::string>& page);

void showMain(App& app, const std::optional<std::string>& page);

}  // namespace zelk

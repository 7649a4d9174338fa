// Files handed over from outside the app as file URLs: the desktop's "send to" hand-over (on Linux
// a later `zelk-desktop file://...` passing its files to the running instance). The provider keeps
// the app handle it was registered with; each request becomes a files::handed of its local paths.
#pragma once

#include <string>
#include <vector>

namespace zelk {
class App;
}

namespace zelk::files::services {

// Remembers `app` for later hand-overs; a second registration keeps the first handle.
void registerProvider(App& app);

// One hand-over of URL texts: their local files (see localPaths) go to files::handed; nothing happens before
// registerProvider or when no file is left.
void sendToZelk(const std::vector<std::string>& urls);


}  // namespace zelk::files::services

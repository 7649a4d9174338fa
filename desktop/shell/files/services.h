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

// One hand-over of URL texts: their local files go to files::handed; nothing happens before
// registerProvider or when no file is left.
void sendToZelk(const std::vector<std::string>& urls);

// The local paths of the file URLs among `texts`, in order: texts that are no URL, URLs of another
// scheme and file URLs naming a host other than "localhost" are dropped. Percent escapes are
// decoded and "." and ".." segments resolved as a URL parser does.
std::vector<std::string> pathsFromUrls(const std::vector<std::string>& texts);

}  // namespace zelk::files::services

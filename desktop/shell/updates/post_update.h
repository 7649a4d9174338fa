// After the app's version changes, run the host's setup for its services and runtime once, when
// the host is not busy, and record in updates.json that this version is done ("lastVersion"). A
// failed or skipped run leaves the record alone, so the next start of the same version tries again.
#pragma once

#include <string>
#include <vector>

namespace zelk {
class App;
}

namespace zelk::updates {

// "setup", "--apply", "--json", "--only", "services", "--only", "host-runtime".
std::vector<std::string> postUpdateArgs();

// For a live app running from its bundle: returns at once; starts the post-update thread when the
// version changed and a host is set up, or records the version at once when none is.
void postUpdate(App& app);

}  // namespace zelk::updates

// What SIGTERM and SIGINT do to a serving process: remove the socket file and exit 0. The path
// is prepared up front so the handler itself only calls unlink and _exit. SIGHUP and other
// signals keep their default action.
#pragma once

#include <string>

namespace messagesd {

void removeSocketOnTermination(const std::string& socketPath);

}  // namespace messagesd

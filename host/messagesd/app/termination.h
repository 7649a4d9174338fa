// What SIGTERM and SIGINT do to a serving process: remove the socket file and exit 0. The path
// is prepared up front so the handler itself only calls lstat, unlink and _exit. Only a socket
// is removed, and once the server has bound its own, only that one: a newer server that took
// over the path keeps its socket. SIGHUP and other signals keep their default action.
#pragma once

#include <string>

#include "service/socket_listener.h"

namespace messagesd {

void removeSocketOnTermination(const std::string& socketPath);
// The socket file the server bound at that path.
void socketBound(const FileIdentity& file);

}  // namespace messagesd

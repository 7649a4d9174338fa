// How a decoder process runs, for zelk-messages-decoder and for the decoders tests put in its
// place: it starts (its arguments, its libraries prepared, its limits and filter entered, its
// ready frame sent) and then answers requests one at a time on descriptor 3 until the server
// closes the socket or ends, or its heap holds so much freed space that a fresh decoder would
// serve the next read better (its last answer says so).
#pragma once

#include <functional>
#include <optional>

#include "decoder/wire.h"

namespace messagesd {

// Starts as a decoder: none when it is ready to serve, else the code to exit with at once.
std::optional<int> startDecoder(int argc, char** argv);

// Answers requests until the server goes. `before` runs before each part is answered (a test
// decoder slows itself down there).
void serveDecoder(const std::function<void(const wire::Frame&)>& before = {});

}  // namespace messagesd

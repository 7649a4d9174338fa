// The tray report: every 20 s the app tells the host over <data folder>/run/gateway.sock where its
// updater stands (phase, progress or error, the verified update's release information, the last
// check, the queued update events, a channel change from the menu) in one HTTP/1.0 POST
// /local/tray, and follows the host's reply: a channel, a check now, an update to install now, and
// a usage value for update requests. The body's keys are in ascending byte order at every level.
#pragma once

#include <optional>
#include <string>

namespace zelk {

class App;

// The whole request for a body: "POST /local/tray HTTP/1.0\r\nHost: localhost\r\n..." and the body.
std::string trayRequest(const std::string& body);

// The body as the app's updater state and app-update.json stand now.
std::string trayBody(App& app);

// One report and what the reply asks for; the failure text, or none. A failure clears the host's
// usage value and leaves everything else (queued events, a channel change) for the next report.
std::optional<std::string> traySync(App& app);

}  // namespace zelk

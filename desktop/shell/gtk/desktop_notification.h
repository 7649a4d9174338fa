// A desktop notification through the session bus's notification service
// (org.freedesktop.Notifications, Notify). The app speaks to that service itself rather than
// through GNotification: where GNOME Shell runs, GLib hands a GNotification to the shell's own
// interface, which drops it unless a desktop entry is named after the application id, and the
// app's entry is named after the program. A service that is installed but not yet running is
// started by the bus. Blocks the calling thread for the bus's answer; call it off the main loop.
#pragma once

#include <string>

namespace zelk {

// Shows `title` and `body` as from the app; false when no service took it (no session bus, no
// notification service, or the call failed).
bool sendDesktopNotification(const std::string& title, const std::string& body);

}  // namespace zelk

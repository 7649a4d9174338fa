// The top-level windows a process shows on the X display (DISPLAY), read as a window manager reads
// them: title, class hint and icon.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelk::testing {

struct XWindowFacts {
  std::string title, instance, windowClass;
  bool icon = false;  // it carries _NET_WM_ICON
};

// The top-level windows whose _NET_WM_PID is `pid`; none when the display cannot be opened.
std::vector<XWindowFacts> windowsOf(pid_t pid);

}  // namespace zelk::testing

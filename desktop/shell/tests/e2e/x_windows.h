// The top-level windows a process shows on the X display (DISPLAY), read as a window manager reads
// them: title, class hint and icon.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelk::testing {

struct XWindowFacts {
  unsigned long id = 0;
  std::string title, instance, windowClass;
  bool icon = false;    // it carries _NET_WM_ICON
  bool shown = false;   // mapped and viewable
};

// The top-level windows whose _NET_WM_PID is `pid`, lowest in the stacking order first; none when
// the display cannot be opened.
std::vector<XWindowFacts> windowsOf(pid_t pid);

// Asks the window's owner to close it, as a window manager's close button does (WM_DELETE_WINDOW).
bool closeWindow(unsigned long id);

// Whether top-level window `upper` lies above `lower` in the stacking order (no window manager
// reparents them under the virtual X server); false when either is not there.
bool stackedAbove(unsigned long upper, unsigned long lower);

// A plain top-level window of the test's own, shown on top of the others while the object lives:
// something for the app's window to be raised above.
class CoverWindow {
 public:
  CoverWindow();
  ~CoverWindow();
  CoverWindow(const CoverWindow&) = delete;
  CoverWindow& operator=(const CoverWindow&) = delete;
  // 0 when the window could not be made.
  unsigned long id() const { return id_; }

 private:
  void* display_ = nullptr;
  unsigned long id_ = 0;
};

}  // namespace zelk::testing

#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <optional>

namespace zelk::testing {
namespace {

struct XFreeDeleter {
  void operator()(void* data) const {
    if (data != nullptr) XFree(data);
  }
};
using XData = std::unique_ptr<unsigned char, XFreeDeleter>;

// A CARDINAL property of 32-bit items and their count.
XData cardinals(Display* display, Window window, Atom property, unsigned long* count) {
  Atom type = None;
  int format = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  *count = 0;
  if (XGetWindowProperty(display, window, property, 0, 1 << 20, False, XA_CARDINAL, &type, &format, count, &after,
                         &data) != Success) {
    return nullptr;
  }
  XData held(data);
  if (format != 32) {
    *count = 0;
    return nullptr;
  }
  return held;
}

// A window of another process may go at any moment between two requests about it. Xlib's own
// handler ends the process on the error that follows; while this lives, the failed request only
// answers failure.
class IgnoreXErrors {
 public:
  IgnoreXErrors() : previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~IgnoreXErrors() { XSetErrorHandler(previous_); }
  IgnoreXErrors(const IgnoreXErrors&) = delete;
  IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

 private:
  XErrorHandler previous_;
};

}  // namespace

std::vector<XWindowFacts> windowsOf(pid_t pid) {
  std::vector<XWindowFacts> found;
  IgnoreXErrors ignored;
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return found;
  const Atom pidAtom = XInternAtom(display.get(), "_NET_WM_PID", False);
  const Atom iconAtom = XInternAtom(display.get(), "_NET_WM_ICON", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children, &count)) return found;
  XData childList(reinterpret_cast<unsigned char*>(children));
  for (unsigned int i = 0; i < count; ++i) {
    unsigned long n = 0;
    XData owner = cardinals(display.get(), children[i], pidAtom, &n);
    // Xlib hands 32-bit items over as longs.
    if (!owner || n != 1 || static_cast<pid_t>(reinterpret_cast<unsigned long*>(owner.get())[0]) != pid) continue;
    XWindowFacts facts;
    char* name = nullptr;
    if (XFetchName(display.get(), children[i], &name) && name != nullptr) {
      facts.title = name;
      XFree(name);
    }
    XClassHint hint{};
    if (XGetClassHint(display.get(), children[i], &hint)) {
      facts.instance = hint.res_name != nullptr ? hint.res_name : "";
      facts.windowClass = hint.res_class != nullptr ? hint.res_class : "";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    facts.id = children[i];
    facts.icon = cardinals(display.get(), children[i], iconAtom, &n) != nullptr && n > 2;
    XWindowAttributes attributes{};
    facts.shown = XGetWindowAttributes(display.get(), children[i], &attributes) && attributes.map_state == IsViewable;
    found.push_back(facts);
  }
  return found;
}

bool closeWindow(unsigned long id) {
  IgnoreXErrors ignored;
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // No event mask: the event goes to the client that made the window.
  const bool sent = XSendEvent(display.get(), id, False, NoEventMask, &event) != 0;
  XSync(display.get(), False);
  return sent;
}

bool stackedAbove(unsigned long upper, unsigned long lower) {
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return false;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children, &count)) return false;
  XData childList(reinterpret_cast<unsigned char*>(children));
  std::optional<unsigned int> upperAt, lowerAt;
  for (unsigned int i = 0; i < count; ++i) {
    if (children[i] == upper) upperAt = i;
    if (children[i] == lower) lowerAt = i;
  }
  return upperAt && lowerAt && *upperAt > *lowerAt;
}

CoverWindow::CoverWindow() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  display_ = display;
  id_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1024, 768, 0, 0, 0);
  XStoreName(display, id_, "cover");
  XMapRaised(display, id_);
  XSync(display, False);
}

CoverWindow::~CoverWindow() {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return;
  if (id_ != 0) XDestroyWindow(display, id_);
  XCloseDisplay(display);
}

}  // namespace zelk::testing

// Asks the shown X window whose title is exactly argv[1] to close, the way a window manager's close
// button does (a WM_DELETE_WINDOW message). The test display has no window manager, and xdotool
// can only destroy or kill a window, which is not what a person closing it does.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>

namespace {

// The first shown window with that title: GTK also keeps unmapped helper windows that may carry
// the application's name.
Window Find(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    const bool match = std::strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes attrs{};
    if (match && XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable) {
      return w;
    }
  }
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) found = Find(d, kids[i], title);
  if (kids != nullptr) XFree(kids);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x_close TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "x_close: cannot open the display\n");
    return 1;
  }
  const Window w = Find(d, DefaultRootWindow(d), argv[1]);
  if (w == 0) {
    std::fprintf(stderr, "x_close: no window titled %s\n", argv[1]);
    return 1;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}

// A separate X client that asks the CLIPBOARD owner for its text as UTF8_STRING and writes the
// bytes to standard output, as a pasting application would. Exit status 0 with the text, 2 when
// the owner refuses or nobody owns it, 3 when no answer comes within 5 s, 1 without a display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>

int main() {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return 1;
  Display* d = display.get();
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom property = XInternAtom(d, "QUILLOR_CLIPBOARD_READ", False);
  XConvertSelection(d, clipboard, utf8, property, window, CurrentTime);
  XFlush(d);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type != SelectionNotify) continue;
      if (event.xselection.property == None) return 2;
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                             &format, &count, &after, &data) != Success ||
          type != utf8 || format != 8) {
        if (data) XFree(data);
        return 2;
      }
      std::fwrite(data, 1, count, stdout);
      XFree(data);
      return 0;
    }
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, 50);
  }
  return 3;
}

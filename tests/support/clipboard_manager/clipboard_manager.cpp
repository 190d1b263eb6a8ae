// A minimal clipboard manager, as desktops run one: it owns CLIPBOARD_MANAGER, and when the
// clipboard's owner asks it to save (SAVE_TARGETS) it fetches the text as UTF8_STRING, answers,
// and from then on owns CLIPBOARD with that text itself, so the text outlives its first owner.
// Writes "ready" to standard output once it owns CLIPBOARD_MANAGER; runs until killed.
// Exit status 1 without a display, 2 when another manager runs.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

struct Atoms {
  Atom manager, clipboard, save_targets, targets, utf8, saved;
};

void answer(Display* d, const XSelectionRequestEvent& request, Atom property) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = d;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.property = property;
  reply.xselection.time = request.time;
  XSendEvent(d, request.requestor, False, NoEventMask, &reply);
  XFlush(d);
}

void answer_targets(Display* d, const XSelectionRequestEvent& request, const Atom* list, int n) {
  XChangeProperty(d, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(list), n);
  answer(d, request, request.property);
}

}  // namespace

int main() {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return 1;
  Display* d = display.get();
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atoms a{XInternAtom(d, "CLIPBOARD_MANAGER", False), XInternAtom(d, "CLIPBOARD", False),
                XInternAtom(d, "SAVE_TARGETS", False),      XInternAtom(d, "TARGETS", False),
                XInternAtom(d, "UTF8_STRING", False),       XInternAtom(d, "QUILLOR_SAVED", False)};
  if (XGetSelectionOwner(d, a.manager) != None) return 2;
  XSetSelectionOwner(d, a.manager, window, CurrentTime);
  if (XGetSelectionOwner(d, a.manager) != window) return 2;
  std::puts("ready");
  std::fflush(stdout);

  std::optional<std::string> saved;
  std::optional<XSelectionRequestEvent> saving;  // the SAVE_TARGETS request being served
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == SelectionRequest) {
      const XSelectionRequestEvent& request = event.xselectionrequest;
      if (request.selection == a.manager && request.target == a.save_targets && !saving) {
        saving = request;
        XConvertSelection(d, a.clipboard, a.utf8, a.saved, window, CurrentTime);
        XFlush(d);
      } else if (request.selection == a.manager && request.target == a.targets) {
        const Atom list[] = {a.targets, a.save_targets};
        answer_targets(d, request, list, 2);
      } else if (request.selection == a.clipboard && saved && request.target == a.targets) {
        const Atom list[] = {a.targets, a.utf8};
        answer_targets(d, request, list, 2);
      } else if (request.selection == a.clipboard && saved && request.target == a.utf8) {
        XChangeProperty(d, request.requestor, request.property, a.utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(saved->data()),
                        static_cast<int>(saved->size()));
        answer(d, request, request.property);
      } else {
        answer(d, request, None);
      }
    } else if (event.type == SelectionNotify && event.xselection.selection == a.clipboard &&
               saving) {
      bool got = false;
      if (event.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, window, a.saved, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            type == a.utf8 && format == 8) {
          saved = std::string(reinterpret_cast<char*>(data), count);
          got = true;
        }
        if (data) XFree(data);
      }
      // The owner's own property, or the target for a requestor that named none.
      answer(d, *saving, saving->property != None ? saving->property : saving->target);
      saving.reset();
      if (got) {
        XSetSelectionOwner(d, a.clipboard, window, CurrentTime);
        XFlush(d);
      }
    }
  }
}

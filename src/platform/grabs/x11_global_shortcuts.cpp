/*
 * Grabs keys on the X root window and turns their events into pressed and released reports. open()
 * sets up the connection, the lock variants and the wake-up pipe before it starts the thread; from
 * then on callers and run() share the connection under x_mutex. Registering and unregistering
 * change the server's grabs and the `grabs` list together, then wake run() through the pipe. run()
 * gathers events under x_mutex into a local list and calls the handler once that lock is free. The
 * destructor drops the grabs, sets the stop flag, wakes the thread and joins it.
 */
#include "platform/grabs/x11_global_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/x11/x_connection.hpp"
#include "runtime/log.hpp"
#include "runtime/thread.hpp"

namespace quillor::platform {

namespace {

constexpr std::string_view kLogTarget = "quillor_dictate_desktop::platform::grabs";
// The lock modifiers are left out so that they cannot spoil the comparison: ctrl+d with Num Lock
// on Mod2 arrives with state 0x14, and masking leaves 0x04, the ControlMask stored in the grab.
constexpr unsigned kMatchedModifiers = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(std::uint8_t modifiers) {
  unsigned m = 0;
  if (modifiers & kModCtrl) m |= ControlMask;
  if (modifiers & kModShift) m |= ShiftMask;
  if (modifiers & kModAlt) m |= Mod1Mask;
  if (modifiers & kModSuper) m |= Mod4Mask;
  return m;
}

// The modifier bit that Num Lock sets in this keyboard's map (Mod2 almost everywhere).
unsigned num_lock_mask(Display* d) {
  const KeyCode num_lock = XKeysymToKeycode(d, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return Mod2Mask;
  unsigned mask = 0;
  // The map has eight rows of max_keypermod key codes, and unused slots hold 0. A layout without
  // Num Lock also gives key code 0, which would match those empty slots, hence the test in the
  // loop condition.
  for (int mod = 0; mod < 8 && num_lock != 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      // With 4 keys per modifier, a match at index 17 is row 4, so the mask is 1 << 4 = 16, which
      // is Mod2Mask.
      if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) mask = 1u << mod;
    }
  }
  XFreeModifiermap(map);
  return mask != 0 ? mask : Mod2Mask;
}

}  // namespace

struct X11GlobalShortcuts::Impl {
  struct Grab {
    Shortcut shortcut;
    KeyCode keycode;
    unsigned modifiers;
  };

  std::unique_ptr<XConnection> connection;
  std::array<unsigned, 4> lock_variants{};
  bool detectable_repeat = false;

  mutable std::mutex x_mutex;  // every Xlib call on the connection, and the two members below
  std::vector<Grab> grabs;
  std::map<KeyCode, Shortcut> down;  // shortcuts pressed and not yet released, by key

  std::mutex handler_mutex;
  std::shared_ptr<const Handler> handler;

  // Read end, then write end; -1 means not opened, and the destructor skips it.
  std::array<int, 2> wake{-1, -1};
  std::atomic<bool> stopping{false};
  Thread thread;

  ~Impl() {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  Display* display() const { return connection->display(); }

  // Callers hold x_mutex. The requests are only queued here; a refusal shows up as an X error
  // after the caller's XSync.
  void grab_variants(const Grab& g, bool grab) {
    const Window root = DefaultRootWindow(display());
    for (unsigned variant : lock_variants) {
      if (grab) {
        XGrabKey(display(), g.keycode, g.modifiers | variant, root, False, GrabModeAsync,
                 GrabModeAsync);
      } else {
        XUngrabKey(display(), g.keycode, g.modifiers | variant, root);
      }
    }
  }

  using Delivery = std::vector<std::pair<Shortcut, ShortcutState>>;

  // Runs under x_mutex and only appends to `out`, because the handler must not be called with that
  // lock held.
  void handle_event(XEvent& event, Delivery& out) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      return;
    }
    if (event.type != KeyPress && event.type != KeyRelease) return;
    const auto keycode = static_cast<KeyCode>(event.xkey.keycode);
    if (event.type == KeyPress) {
      if (down.contains(keycode)) return;  // auto-repeat
      for (const auto& g : grabs) {
        if (g.keycode == keycode && (event.xkey.state & kMatchedModifiers) == g.modifiers) {
          down.emplace(keycode, g.shortcut);
          out.emplace_back(g.shortcut, ShortcutState::pressed);
          return;
        }
      }
      return;
    }
    // Without detectable auto-repeat a held key reads as release and press with one time stamp.
    if (!detectable_repeat && XEventsQueued(display(), QueuedAfterReading) > 0) {
      XEvent next;
      XPeekEvent(display(), &next);
      // A release and a press of key 40 both stamped 5000 are one repeat: the press is taken off
      // the queue too, `down` keeps its entry and nothing is reported.
      if (next.type == KeyPress && next.xkey.keycode == event.xkey.keycode &&
          next.xkey.time == event.xkey.time) {
        XNextEvent(display(), &next);
        return;
      }
    }
    // Found by key code alone, without the modifiers, so letting go of Ctrl before D still ends
    // ctrl+d.
    if (auto it = down.find(keycode); it != down.end()) {
      out.emplace_back(it->second, ShortcutState::released);
      down.erase(it);
    }
  }

  // Calls that read from the connection (XSync) may queue events the poll would not see.
  void nudge() {
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(wake[1], &byte, 1);
  }

  void run() {
    while (true) {
      Delivery out;
      bool lost = false;
      {
        std::lock_guard lock(x_mutex);
        // Xlib's queue has to be emptied before the poll below, since events already read from the
        // socket no longer make it readable.
        while (!connection->lost() && XPending(display()) > 0) {
          XEvent event;
          XNextEvent(display(), &event);
          handle_event(event, out);
        }
        lost = connection->lost();
      }
      if (!out.empty()) {
        // The handler is called with neither mutex held: it may register or unregister, which
        // locks x_mutex, and a std::mutex cannot be locked twice by one thread. The shared pointer
        // keeps this handler alive if set_handler replaces it meanwhile.
        std::shared_ptr<const Handler> h;
        {
          std::lock_guard lock(handler_mutex);
          h = handler;
        }
        for (const auto& [shortcut, state] : out) {
          if (h && *h) (*h)(shortcut, state);
        }
      }
      // Tested after the delivery, so events gathered before the loss are still reported.
      if (lost) {
        log::warn(kLogTarget, "global shortcuts stopped: the X connection was lost");
        return;
      }
      pollfd fds[2] = {{connection->fd(), POLLIN, 0}, {wake[0], POLLIN, 0}};
      // On EINTR both revents are still 0, so the loop simply goes round again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        log::warn(kLogTarget, "global shortcuts stopped: waiting for X events failed (errno {})",
                  errno);
        return;
      }
      if (fds[1].revents != 0) {
        // The pipe is non-blocking, so reading until it is empty ends with an error instead of a
        // wait, and several wake-ups collapse into one pass.
        char buffer[64];
        while (::read(wake[0], buffer, sizeof buffer) > 0) {
        }
      }
      if (stopping.load()) return;
    }
  }
};

Result<std::unique_ptr<X11GlobalShortcuts>> X11GlobalShortcuts::open(
    const std::string& display_name) {
  auto connection = XConnection::open(display_name);
  if (!connection) return Err(std::move(connection).error());
  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(*connection);
  Display* d = impl->display();

  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  impl->detectable_repeat = supported == True;
  const unsigned num = num_lock_mask(d);
  // With Num Lock on Mod2 these are 0, 2, 16 and 18: no lock, Caps Lock, Num Lock, both.
  impl->lock_variants = {0u, static_cast<unsigned>(LockMask), num, LockMask | num};
  XSync(d, False);

  if (::pipe2(impl->wake.data(), O_CLOEXEC | O_NONBLOCK) != 0)
    return Err(fmt::format("creating the wake-up pipe failed (errno {})", errno));
  // The Impl stays at the same address when its unique_ptr moves into the returned object, so the
  // thread's pointer remains valid.
  Impl* raw = impl.get();
  auto thread = spawn_thread("global-shortcut", [raw] { raw->run(); });
  if (!thread) return Err(std::move(thread).error().context("starting the global-shortcut thread"));
  impl->thread = std::move(*thread);
  return std::unique_ptr<X11GlobalShortcuts>(new X11GlobalShortcuts(std::move(impl)));
}

X11GlobalShortcuts::X11GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11GlobalShortcuts::~X11GlobalShortcuts() {
  unregister_all();
  // The flag is set before the byte is written, so the thread that wakes up is sure to see it.
  impl_->stopping.store(true);
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(impl_->wake[1], &byte, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<void> X11GlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
  auto& s = *impl_;
  std::lock_guard lock(s.x_mutex);
  const std::string text = accelerator_text(shortcut);
  if (s.connection->lost()) return Err(std::string("the X connection was lost"));
  for (const auto& g : s.grabs) {
    if (g.shortcut == shortcut) return Err(fmt::format("'{}' is already registered", text));
  }
  const KeyCode keycode = XKeysymToKeycode(s.display(), static_cast<KeySym>(shortcut.keysym));
  if (keycode == 0)
    return Err(fmt::format("no key gives '{}' in the current keyboard layout", text));

  const Impl::Grab grab{shortcut, keycode, x_modifiers(shortcut.modifiers)};
  // Grab requests have no reply. Noting the first serial and syncing afterwards brings in their
  // errors, and the serial separates them from errors of earlier requests.
  const unsigned long first = NextRequest(s.display());
  s.grab_variants(grab, true);
  XSync(s.display(), False);
  const auto errors = s.connection->take_errors_since(first);
  if (s.connection->lost()) return Err(std::string("the X connection was lost"));
  if (!errors.empty()) {
    // Keep none of the variants that did succeed.
    const unsigned long undo = NextRequest(s.display());
    s.grab_variants(grab, false);
    XSync(s.display(), False);
    (void)s.connection->take_errors_since(undo);
    s.nudge();
    for (const auto& e : errors) {
      if (e.error_code == BadAccess)
        return Err(fmt::format("'{}' is in use by another application", text));
    }
    return Err(fmt::format("the X server refused the grab of '{}' (error {})", text,
                           errors.front().error_code));
  }
  s.grabs.push_back(grab);
  s.nudge();
  return Ok();
}

Result<void> X11GlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
  auto& s = *impl_;
  std::lock_guard lock(s.x_mutex);
  for (auto it = s.grabs.begin(); it != s.grabs.end(); ++it) {
    if (it->shortcut != shortcut) continue;
    // Copied because erase() invalidates the iterator, while the key code and modifiers are still
    // needed for the ungrab.
    const Impl::Grab grab = *it;
    s.grabs.erase(it);
    // If the shortcut is held right now, its later release finds no entry and is not reported.
    s.down.erase(grab.keycode);
    // On a lost connection only the local record is dropped, and the call still succeeds.
    if (!s.connection->lost()) {
      const unsigned long first = NextRequest(s.display());
      s.grab_variants(grab, false);
      XSync(s.display(), False);
      (void)s.connection->take_errors_since(first);
      s.nudge();
    }
    return Ok();
  }
  return Err(fmt::format("'{}' is not registered", accelerator_text(shortcut)));
}

void X11GlobalShortcuts::unregister_all() {
  auto& s = *impl_;
  std::lock_guard lock(s.x_mutex);
  if (!s.connection->lost() && !s.grabs.empty()) {
    const unsigned long first = NextRequest(s.display());
    for (const auto& g : s.grabs) s.grab_variants(g, false);
    XSync(s.display(), False);
    (void)s.connection->take_errors_since(first);
    s.nudge();
  }
  s.grabs.clear();
  s.down.clear();
}

bool X11GlobalShortcuts::is_registered(const Shortcut& shortcut) const {
  auto& s = *impl_;
  std::lock_guard lock(s.x_mutex);
  for (const auto& g : s.grabs) {
    if (g.shortcut == shortcut) return true;
  }
  return false;
}

void X11GlobalShortcuts::set_handler(Handler handler) {
  // A batch that run() is already delivering finishes with the handler it copied; the next one
  // uses this handler.
  auto h = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(impl_->handler_mutex);
  impl_->handler = std::move(h);
}

}  // namespace quillor::platform

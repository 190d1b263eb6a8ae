// The real program under X: its windows as the window manager sees them, the hosted web
// application with the bridge, "--hidden", closing, a second launch and a deep link, and the
// format of its log lines.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "webapp_server.hpp"

// X11 last: its macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The hosted web application of the tests: it reports over its own HTTP server what the bridge
// gave it.
const char* kAppPage =
    R"(<!doctype html><html><body style="background:#dfe8dc"><h1>Web app</h1><script>
const report = (what) => fetch("/report?" + encodeURIComponent(what));
if (!window.quillorDesktop) report("no-bridge");
else {
  window.quillorDesktop.invoke("app_info").then((a) => report("app_info:" + a.version + ":" + a.platform),
                                                (e) => report("app_info-error:" + e));
  window.quillorDesktop.invoke("get_profile").then(() => report("get_profile:allowed"),
                                                   (e) => report("get_profile:" + e));
}
</script></body></html>)";

// Whether a launch has the session's runtime folder (XDG_RUNTIME_DIR) or none.
enum class RuntimeDir { session, none };

class Program {
 public:
  Program(const fs::path& home, const std::string& app_url, std::vector<std::string> args,
          RuntimeDir runtime = RuntimeDir::session)
      : log_(home / ("out-" + std::to_string(counter_++) + ".log")) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
      if (runtime == RuntimeDir::session)
        ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      else
        ::unsetenv("XDG_RUNTIME_DIR");
      ::setenv("QUILLOR_APP_URL", app_url.c_str(), 1);
      ::setenv("QUILLOR_LOG", "debug", 1);
      ::setenv("NO_COLOR", "1", 1);
      std::freopen(log_.c_str(), "w", stdout);
      std::freopen((log_.string() + ".err").c_str(), "w", stderr);
      std::vector<char*> argv{const_cast<char*>(QUILLOR_PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(QUILLOR_PROGRAM, argv.data());
      ::_exit(127);
    }
  }
  ~Program() { stop(); }
  // Waits for the process to end by itself; its exit status, or -1.
  int wait_exit(std::chrono::milliseconds limit = 30s) {
    int status = 0;
    const bool done = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string output() const { return read_file(log_); }

 private:
  static inline int counter_ = 0;
  fs::path log_;
  pid_t pid_ = -1;
};

// What the X server knows about a window.
struct XWin {
  Window id = 0;
  bool viewable = false;
  bool override_redirect = false;
  int x = 0, y = 0, width = 0, height = 0;
};

class X {
 public:
  // Windows come and go while the tree is walked: their errors are expected, not fatal.
  X() : dpy_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~X() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }

  std::optional<XWin> find(const std::string& title) {
    XSync(dpy_, False);
    return find_in(DefaultRootWindow(dpy_), title);
  }

  bool maximized(Window w) {
    Atom state = XInternAtom(dpy_, "_NET_WM_STATE", False);
    Atom max_h = XInternAtom(dpy_, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(dpy_, w, state, 0, 64, False, XA_ATOM, &type, &format, &n, &after,
                           &data) == Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < n; ++i) found = found || atoms[i] == max_h;
      XFree(data);
    }
    return found;
  }

  // Asks the window manager to take the maximised state off, as the user's button would.
  void unmaximize(Window w) {
    const long remove = 0, from_application = 1;
    client_message(
        w, DefaultRootWindow(dpy_), "_NET_WM_STATE",
        {remove, static_cast<long>(XInternAtom(dpy_, "_NET_WM_STATE_MAXIMIZED_HORZ", False)),
         static_cast<long>(XInternAtom(dpy_, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
         from_application},
        SubstructureRedirectMask | SubstructureNotifyMask);
  }

  // Lower-case letters typed through XTest into the focused window.
  void type(const std::string& letters) {
    for (char c : letters) {
      const KeyCode code = XKeysymToKeycode(dpy_, XK_a + (c - 'a'));
      XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    }
    XFlush(dpy_);
  }

  std::pair<int, int> min_size(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return {0, 0};
    return {hints.min_width, hints.min_height};
  }

  int input_rectangles(Window w) {
    int count = -1;
    int ordering = 0;
    XRectangle* r = XShapeGetRectangles(dpy_, w, ShapeInput, &count, &ordering);
    if (r) XFree(r);
    return count;
  }

  // What the window shows now, as 0xRRGGBB pixels row by row (empty when it cannot be read).
  struct Shot {
    int width = 0, height = 0;
    std::vector<unsigned long> rgb;
    unsigned long at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
  };
  Shot shot(Window w) {
    Shot out;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) return out;
    XImage* image = XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(a.width),
                              static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!image) return out;
    out.width = a.width;
    out.height = a.height;
    out.rgb.reserve(static_cast<std::size_t>(a.width) * a.height);
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) out.rgb.push_back(XGetPixel(image, x, y) & 0xffffff);
    XDestroyImage(image);
    return out;
  }

  void click(Window w, int x, int y) {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(dpy_, -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XFlush(dpy_);
  }

  void close(Window w) {
    client_message(w, w, "WM_PROTOCOLS",
                   {static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False)), CurrentTime},
                   NoEventMask);
  }

 private:
  // A client message about `w` of `type`, sent to `to`.
  void client_message(Window w, Window to, const char* type, std::initializer_list<long> data,
                      long mask) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, type, False);
    ev.xclient.format = 32;
    int i = 0;
    for (long d : data) ev.xclient.data.l[i++] = d;
    XSendEvent(dpy_, to, False, mask, &ev);
    XFlush(dpy_);
  }

  std::optional<XWin> find_in(Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(dpy_, w, &name) && name) {
      const bool match = title == name;
      XFree(name);
      if (match) {
        XWindowAttributes a;
        XGetWindowAttributes(dpy_, w, &a);
        XWin out;
        out.id = w;
        out.viewable = a.map_state == IsViewable;
        out.override_redirect = a.override_redirect;
        Window child;
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &out.x, &out.y, &child);
        out.width = a.width;
        out.height = a.height;
        return out;
      }
    }
    Window root, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<XWin> found;
    for (unsigned i = 0; i < n && !found; ++i) found = find_in(children[i], title);
    if (children) XFree(children);
    return found;
  }
  Display* dpy_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("quillor-program-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    for (const char* d : {"config", "data", "cache", "run"}) fs::create_directories(home_ / d);
    fs::permissions(home_ / "run", fs::perms::owner_all);
    web_.set_html("/", kAppPage);
    web_.set_html("/report", "ok");
    ASSERT_NE(x_.dpy(), nullptr) << "gui tests need DISPLAY";
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string app_url() const { return web_.origin() + "/"; }
  bool reported(const std::string& what) {
    for (const auto& r : web_.requests()) {
      if (r == "/report?" + what) return true;
    }
    return false;
  }
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& r : web_.requests()) {
      if (r.rfind("/report?", 0) == 0) out.push_back(r);
    }
    return out;
  }

  fs::path home_;
  quillor::testing::WebAppServer web_;
  X x_;
};

std::string encoded(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '!' || c == '\'' ||
        c == '(' || c == ')' || c == '*')
      out += static_cast<char>(c);
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST_F(ProgramTest, StartsWithItsWindowsAndTheBridgedWebApplication) {
  Program program(home_, app_url(), {});
  // The overlay is mapped once at start, out of sight, so that its first show is only a map: the
  // user must never see it, before, during or after that.
  const int screen_w = DisplayWidth(x_.dpy(), DefaultScreen(x_.dpy()));
  const int screen_h = DisplayHeight(x_.dpy(), DefaultScreen(x_.dpy()));
  std::optional<XWin> overlay_seen;
  auto watch_overlay = [&] {
    auto o = x_.find("Quillor Overlay");
    if (o && o->viewable && o->x < screen_w && o->y < screen_h && o->x + o->width > 0 &&
        o->y + o->height > 0)
      overlay_seen = o;
  };
  ASSERT_TRUE(eventually([&] {
    watch_overlay();
    return x_.find("Quillor") && x_.find("Quillor")->viewable;
  })) << program.output();
  auto main = *x_.find("Quillor");
  EXPECT_TRUE(eventually([&] { return x_.maximized(x_.find("Quillor")->id); }))
      << "the first show maximises";
  EXPECT_EQ(x_.min_size(main.id), (std::pair<int, int>{1024, 700}));

  // The web application gets the bridge, on its own origin, with its grant and nothing more.
  ASSERT_TRUE(eventually([&] { return reported(encoded("app_info:0.3.4:linux")); }))
      << reports().size();
  ASSERT_TRUE(eventually([&] {
    return reported(encoded("get_profile:Command get_profile not allowed by ACL"));
  })) << (reports().empty() ? "" : reports().back());

  // The overlay is declared hidden, placed bottom-centre and lets clicks through; once it has
  // drawn out of sight it is unmapped again.
  ASSERT_TRUE(eventually([&] {
    watch_overlay();
    return program.output().find("window overlay warmed up") != std::string::npos;
  })) << program.output();
  EXPECT_FALSE(overlay_seen.has_value())
      << "mapped on the screen at " << overlay_seen->x << ", " << overlay_seen->y;
  auto overlay = x_.find("Quillor Overlay");
  ASSERT_TRUE(overlay.has_value());
  EXPECT_FALSE(overlay->viewable);
  EXPECT_TRUE(overlay->override_redirect);
  EXPECT_EQ(overlay->width, 360);
  EXPECT_EQ(overlay->height, 64);
  EXPECT_EQ(overlay->x, (screen_w - 360) / 2);
  EXPECT_EQ(overlay->y, screen_h - 64 - 120);
  EXPECT_EQ(x_.input_rectangles(overlay->id), 0);

  // Closing hides; the process keeps running.
  x_.close(main.id);
  ASSERT_TRUE(eventually([&] { return !x_.find("Quillor")->viewable; }));
  EXPECT_TRUE(program.running());

  // A second launch exits with 0 and brings the window forward.
  Program second(home_, app_url(), {});
  EXPECT_EQ(second.wait_exit(), 0);
  ASSERT_TRUE(eventually([&] { return x_.find("Quillor")->viewable; }));
  EXPECT_TRUE(program.running());

  // So does a deep link handed to a second launch.
  x_.close(main.id);
  ASSERT_TRUE(eventually([&] { return !x_.find("Quillor")->viewable; }));
  Program link(home_, app_url(), {"quillor-dictate://open?note=1"});
  EXPECT_EQ(link.wait_exit(), 0);
  ASSERT_TRUE(eventually([&] { return x_.find("Quillor")->viewable; }));

  // Every line on standard output has the log format: UTC time with microseconds, the level in
  // five columns, the target (GLib's records have their log domain, "GLib-GIO"), the message.
  const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [A-Za-z0-9_:.-]+: .+$)");
  std::istringstream out(program.output());
  std::string l;
  int lines = 0;
  while (std::getline(out, l)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_GT(lines, 0);
}

// A web application that calls the commands its grant holds and the ones it does not, and asks
// through window messages; it reports every outcome to its server.
const char* kBridgePage = R"(<!doctype html><html><body><h1>Bridge</h1><script>
const report = (what) => fetch("/report?" + encodeURIComponent(what));
const call = (name, args) => window.quillorDesktop.invoke(name, args).then(
    (a) => report(name + ":ok:" + JSON.stringify(a)), (e) => report(name + ":err:" + e));
for (const name of ["get_profile", "get_snippets", "get_wordlist", "open_url", "put_snippets",
                    "put_wordlist", "shell_reload_quillor"]) call(name, {});
call("app_info");
call("get_auth_status");
call("get_permission_status");
call("list_microphones");
call("describe_hotkey", {hotkey: "ctrl+alt+d"});
call("capture_hotkey_conflicts", {hotkey: "ctrl+alt+d"});
call("cancel_hotkey_capture");
call("open_permission_settings", {panel: "microphone"});
call("ehr_status");
call("ehr_forget_fields", {ehr: "cosmic"});
call("ehr_learn_skip");
call("ehr_learn_stop");
call("ehr_get_active", {preferredEhr: "cosmic"});
call("App_info");
window.addEventListener("message", (e) => {
  if (e.data && e.data.source === "quillor-extension" && e.data.requestId)
    report(e.data.type + ":" + JSON.stringify(e.data));
});
window.postMessage({source: "quillor-web", requestId: "a1", type: "GET_ACTIVE_EHR"}, "*");
window.postMessage({source: "quillor-web", requestId: "t1", type: "TRANSFER_NOTE", targetEhr: "cosmic",
                    payload: {sections: {subjective: "Hosta sedan i går"}}}, "*");
</script></body></html>)";

TEST_F(ProgramTest, TheWebApplicationReachesItsCommandsAndOnlyThose) {
  web_.set_html("/bridge", kBridgePage);
  Program program(home_, web_.origin() + "/bridge", {});
  for (const char* local_only : {"get_profile", "get_snippets", "get_wordlist", "open_url",
                                 "put_snippets", "put_wordlist", "shell_reload_quillor"}) {
    SCOPED_TRACE(local_only);
    const std::string want =
        std::string(local_only) + ":err:Command " + local_only + " not allowed by ACL";
    EXPECT_TRUE(eventually([&] { return reported(encoded(want)); })) << program.output();
  }
  const std::vector<std::string> answers = {
      R"(get_permission_status:ok:)",
      R"(describe_hotkey:ok:)",
      R"(capture_hotkey_conflicts:ok:{"conflicts":)",
      R"(cancel_hotkey_capture:ok:null)",
      R"(open_permission_settings:ok:null)",
      R"(ehr_status:ok:{"windows":[],"systems":[)",
      R"(ehr_forget_fields:ok:null)",
      R"(ehr_learn_skip:ok:null)",
      R"(ehr_learn_stop:ok:null)",
      R"(ehr_get_active:ok:null)",
      R"(app_info:ok:{"version":"0.3.4","platform":"linux","updateReady":null})",
      R"(get_auth_status:ok:)",
      R"(list_microphones:ok:[)",
      // The grant is checked first: a name not granted never reaches the dispatcher.
      R"(App_info:err:Command App_info not allowed by ACL)",
      R"(GET_ACTIVE_EHR_RESPONSE:{"requestId":"a1","type":"GET_ACTIVE_EHR_RESPONSE","ehr":null)",
      R"(TRANSFER_NOTE_RESPONSE:{"requestId":"t1","type":"TRANSFER_NOTE_RESPONSE","success":)",
  };
  for (const auto& want : answers) {
    SCOPED_TRACE(want);
    EXPECT_TRUE(eventually([&] {
      for (const auto& r : reports()) {
        if (r.rfind("/report?" + encoded(want), 0) == 0) return true;
      }
      return false;
    })) << ::testing::PrintToString(reports());
  }
}

TEST_F(ProgramTest, HiddenKeepsTheMainWindowHiddenUntilASecondLaunch) {
  Program program(home_, app_url(), {"--hidden"});
  // The views load even while hidden: the page's reports arrive.
  ASSERT_TRUE(eventually([&] { return reported(encoded("app_info:0.3.4:linux")); }))
      << program.output();
  auto main = x_.find("Quillor");
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(main->viewable);

  // Launch at login was applied: an autostart entry with the single argument "--hidden".
  const auto entry = read_file(home_ / "config" / "autostart" / "com.quillor.dictate.desktop");
  EXPECT_NE(entry.find(" --hidden\n"), std::string::npos) << entry;
  // The deep-link handler is registered for our scheme.
  const auto handler =
      read_file(home_ / "data" / "applications" / "com.quillor.dictate.url-handler.desktop");
  EXPECT_NE(handler.find("MimeType=x-scheme-handler/quillor-dictate;"), std::string::npos)
      << handler;

  Program second(home_, app_url(), {"--hidden"});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_TRUE(eventually([&] { return x_.find("Quillor")->viewable; }))
      << "a second launch always comes forward";
}

// The instance keeps all its state in the configuration folder: a launch that shares it but not
// the session's runtime folder is no second instance, and neither is one when the instance was
// the launch without it.
TEST_F(ProgramTest, LaunchesWithAndWithoutTheRuntimeFolderMeetInOneInstance) {
  const auto started = [&] {
    std::size_t n = 0;
    for (const auto& r : web_.requests()) n += r == "/report?" + encoded("app_info:0.3.4:linux");
    return n;
  };
  for (const auto first_runtime : {RuntimeDir::session, RuntimeDir::none}) {
    SCOPED_TRACE(first_runtime == RuntimeDir::session ? "instance with the runtime folder"
                                                      : "instance without the runtime folder");
    const auto before = started();
    Program program(home_, app_url(), {"--hidden"}, first_runtime);
    ASSERT_TRUE(eventually([&] { return started() > before; })) << program.output();
    ASSERT_FALSE(x_.find("Quillor")->viewable);
    const auto other =
        first_runtime == RuntimeDir::session ? RuntimeDir::none : RuntimeDir::session;
    Program second(home_, app_url(), {}, other);
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
    EXPECT_TRUE(eventually([&] { return x_.find("Quillor")->viewable; }))
        << "the running instance comes forward";
    EXPECT_TRUE(program.running()) << program.output();
    program.stop();
    ASSERT_TRUE(eventually([&] { return !x_.find("Quillor").has_value(); }));
  }
}

TEST_F(ProgramTest, ASecondLaunchWithOversizedOrNonUtf8ArgumentsStillComesForwardAndExitsZero) {
  Program program(home_, app_url(), {"--hidden"});
  ASSERT_TRUE(eventually([&] { return reported(encoded("app_info:0.3.4:linux")); }))
      << program.output();
  ASSERT_FALSE(x_.find("Quillor")->viewable);

  // About 1 MB in eight arguments (one argument may hold at most 128 KiB with its end byte), and
  // a deep link whose bytes are not UTF-8.
  std::vector<std::string> args(8, std::string(128 * 1024 - 1, 'a'));
  args.push_back("quillor-dictate://open?\xff\xfe");
  Program second(home_, app_url(), args);
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  EXPECT_TRUE(eventually([&] { return x_.find("Quillor")->viewable; }))
      << "the running instance comes forward";
  EXPECT_TRUE(program.running()) << program.output();

  // The instance still takes ordinary launches afterwards.
  Program third(home_, app_url(), {});
  EXPECT_EQ(third.wait_exit(), 0);
  EXPECT_TRUE(program.running());
}

// The backdrop as it shows in a window: where the teal of its logo lies (none: not shown).
struct Backdrop {
  int teal_pixels = 0;
  int logo_bottom = -1;
};
bool near(unsigned long rgb, unsigned long want, int tolerance) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((rgb >> shift) & 0xff),
              b = static_cast<int>((want >> shift) & 0xff);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}
Backdrop backdrop_in(const X::Shot& s) {
  Backdrop b;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      if (near(s.at(x, y), 0x007078, 6)) ++b.teal_pixels, b.logo_bottom = y;
  return b;
}
// The share of the window in one colour: by default the web app's own background.
double app_share(const X::Shot& s, unsigned long colour = 0xdfe8dc) {
  if (s.rgb.empty()) return 0;
  std::size_t hits = 0;
  for (auto p : s.rgb) hits += near(p, colour, 2) ? 1 : 0;
  return static_cast<double>(hits) / static_cast<double>(s.rgb.size());
}
// The backdrop's card, which fills its window but for a margin.
constexpr unsigned long kBackdropCard = 0xffffff;

TEST_F(ProgramTest, AnUnreachableWebAppShowsTheBackdropWhoseReloadBringsItUp) {
  // A port that nothing listens on, until the web app is started on it below.
  std::uint16_t port = 0;
  { port = quillor::testing::WebAppServer().port(); }
  Program program(home_, "http://127.0.0.1:" + std::to_string(port) + "/", {});
  ASSERT_TRUE(eventually([&] { return x_.find("Quillor") && x_.find("Quillor")->viewable; }))
      << program.output();
  const Window main = x_.find("Quillor")->id;

  // The failed load leaves the backdrop in sight: its logo and, below it, the reload button.
  X::Shot shot;
  ASSERT_TRUE(eventually([&] {
    shot = x_.shot(main);
    return backdrop_in(shot).teal_pixels > 100;
  })) << "the window shows no backdrop\n"
      << program.output();
  EXPECT_LT(app_share(shot), 0.01);
  EXPECT_NE(program.output().find("did not load"), std::string::npos) << program.output();

  quillor::testing::WebAppServer web(port);
  web.set_html("/", kAppPage);
  web.set_html("/report", "ok");
  // Nothing retries by itself: the backdrop stays until the button is clicked.
  EXPECT_TRUE(backdrop_in(x_.shot(main)).teal_pixels > 100);
  EXPECT_TRUE(web.requests().empty());

  // The card is centred; its button lies below the logo (48 px) and the loading line, 16 px apart.
  const Backdrop where = backdrop_in(shot);
  x_.click(main, shot.width / 2, where.logo_bottom + 16 + 20 + 16 + 20);
  ASSERT_TRUE(eventually([&] { return app_share(x_.shot(main)) > 0.5; }))
      << "the web app did not come up over the backdrop; requests: " << web.requests().size();
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : web.requests())
      if (r == "/report?" + encoded("app_info:0.3.4:linux")) return true;
    return false;
  })) << "the reloaded web app has its bridge";
  // Once up, the web app covers the backdrop.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(backdrop_in(x_.shot(main)).teal_pixels, 0) << "sample " << i;
}

// A later failed load of a web app that was up brings the backdrop back whole, not a picture of
// it in part over what the web app last showed.
TEST_F(ProgramTest, AWebAppThatFailsLaterShowsTheBackdropWholeAgain) {
  auto web = std::make_unique<quillor::testing::WebAppServer>();
  const std::uint16_t port = web->port();
  // Reloads itself once its server no longer answers.
  web->set_html("/", R"(<!doctype html><html><body style="background:#dfe8dc"><h1>Web app</h1>
<script>setInterval(() => fetch("/ping").catch(() => location.reload()), 200);</script>
</body></html>)");
  web->set_html("/ping", "ok");
  Program program(home_, "http://127.0.0.1:" + std::to_string(port) + "/", {});
  ASSERT_TRUE(eventually([&] { return x_.find("Quillor") && x_.find("Quillor")->viewable; }))
      << program.output();
  const Window main = x_.find("Quillor")->id;
  ASSERT_TRUE(eventually([&] { return app_share(x_.shot(main)) > 0.5; })) << program.output();
  // Covered for longer than the engine keeps the picture of a page out of sight.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i)
    EXPECT_EQ(backdrop_in(x_.shot(main)).teal_pixels, 0) << "sample " << i;

  web.reset();
  X::Shot shot;
  ASSERT_TRUE(eventually([&] {
    shot = x_.shot(main);
    return backdrop_in(shot).teal_pixels > 100 && app_share(shot) < 0.01;
  })) << "teal pixels "
      << backdrop_in(shot).teal_pixels << ", web app share " << app_share(shot) << "\n"
      << program.output();
  // Painted whole: its card fills the window.
  EXPECT_TRUE(eventually([&] { return app_share(x_.shot(main), kBackdropCard) > 0.8; }))
      << "backdrop card share " << app_share(x_.shot(main), kBackdropCard);
  for (int i = 0; i < 10; ++i)
    EXPECT_GT(backdrop_in(x_.shot(main)).teal_pixels, 100) << "sample " << i;
}

TEST_F(ProgramTest, EveryUnreachableWebAppAddressLeavesTheBackdropInSight) {
  std::uint16_t closed = 0;
  { closed = quillor::testing::WebAppServer().port(); }
  struct Row {
    const char* name;
    std::string url;
  };
  const Row rows[] = {
      {"a closed port", "http://127.0.0.1:" + std::to_string(closed) + "/"},
      // The web engine answers a port it refuses with a blank page, not with a failed load.
      {"a port the web engine refuses", "http://127.0.0.1:1/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Program program(home_, row.url, {});
    ASSERT_TRUE(eventually([&] { return x_.find("Quillor") && x_.find("Quillor")->viewable; }))
        << program.output();
    const Window main = x_.find("Quillor")->id;
    // Once the load has failed, the backdrop is in sight and stays so.
    EXPECT_TRUE(eventually([&] {
      return program.output().find("did not load") != std::string::npos;
    })) << program.output();
    EXPECT_TRUE(eventually([&] { return backdrop_in(x_.shot(main)).teal_pixels > 100; }));
    for (int i = 0; i < 10; ++i)
      EXPECT_GT(backdrop_in(x_.shot(main)).teal_pixels, 100) << "sample " << i;
    program.stop();
    ASSERT_TRUE(eventually([&] { return !x_.find("Quillor"); }));
  }
}

TEST_F(ProgramTest, AWebAppThatLoadsNeverShowsTheBackdropThroughItsPage) {
  // A page that paints only a strip of its own and leaves the rest of its body unpainted.
  web_.set_html("/",
                R"(<!doctype html><html><body><div style="height:200px;background:#dfe8dc"></div>
<script>window.quillorDesktop.invoke("app_info").then((a) => fetch("/report?" +
  encodeURIComponent("app_info:" + a.version + ":" + a.platform)));</script></body></html>)");
  Program program(home_, app_url(), {});
  ASSERT_TRUE(eventually([&] { return x_.find("Quillor") && x_.find("Quillor")->viewable; }))
      << program.output();
  const Window main = x_.find("Quillor")->id;
  ASSERT_TRUE(eventually([&] { return app_share(x_.shot(main)) > 0.05; })) << program.output();
  // From the first paint of the web app on, no sample shows the backdrop through it.
  int samples = 0;
  EXPECT_TRUE(eventually([&] {
    EXPECT_EQ(backdrop_in(x_.shot(main)).teal_pixels, 0) << "sample " << samples;
    return ++samples >= 30 && reported(encoded("app_info:0.3.4:linux"));
  }));
}

// A page of the web application that calls the command scheme with hostile paths, headers and
// bodies, as any page of any origin could, then leaves for a page of another origin.
std::string hostile_page(const std::string& foreign_url) {
  return R"(<!doctype html><html><body><script>
const report = (what) => fetch("/report?" + encodeURIComponent(what));
const call = (path, init) => fetch("quillor-ipc://localhost/" + path,
    Object.assign({method: "POST", headers: {"Content-Type": "application/json"}}, init))
  .then((r) => r.text().then((t) => r.status + " " + t.slice(0, 120)), (e) => "failed " + e);
(async () => {
  const rows = [
    ["bad-escape", "get_%FF%FEsettings", {body: "{}"}],
    ["truncated", "app_info%C3", {body: "{}"}],
    ["nul-newline", "app_info%00%0AERROR", {body: "{}"}],
    ["long-name", "x".repeat(100000), {body: "{}"}],
    ["body-not-utf8", "app_info", {body: new Uint8Array([0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xff, 0x22, 0x7d])}],
    ["body-deep", "app_info", {body: "[".repeat(100000)}],
    ["body-nul", "app_info", {body: "{\"a\":1}\u0000more"}],
    ["odd-headers", "app_info", {headers: {"Content-Type": "text/\u00ff", "X-Odd": "\u00ff\u00fe"}, body: "{}"}],
    ["body-large", "get_settings", {body: "{\"a\":\"" + "x".repeat(17 * 1024 * 1024) + "\"}"}],
  ];
  const img = new Image();
  img.src = "quillor-ipc://localhost/%FF";
  document.body.appendChild(img);
  const frame = document.createElement("iframe");
  frame.src = "quillor-ipc://localhost/%FF%FE";
  document.body.appendChild(frame);
  await Promise.all(rows.map(([name, path, init]) => call(path, init).then((answer) => report(name + " " + answer))));
  report("after " + await call("app_info", {body: "{}"}).then((a) => a.slice(0, 3)));
  location.href = ")" +
         foreign_url + R"(";
})();
</script></body></html>)";
}

// On another origin the bridge stays silent, and its event entry point cannot be taken over.
const char* kForeignPage = R"(<!doctype html><html><body><script>
let entry = "taken";
try {
  Object.defineProperty(window, "__QUILLOR_IPC_EVENT__", {value: () => {}});
} catch (e) {
  entry = "kept";
}
fetch("/report?foreign " + entry + " " + typeof window.quillorDesktop);
</script></body></html>)";

TEST_F(ProgramTest, HostileCommandRequestsAreRefusedAndTheProgramKeepsRunning) {
  quillor::testing::WebAppServer foreign;
  foreign.set_html("/foreign.html", kForeignPage);
  foreign.set_html("/report", "ok");
  web_.set_html("/", hostile_page(foreign.origin() + "/foreign.html"));
  Program program(home_, app_url(), {"--hidden"});
  auto answer_of = [&](const std::string& name) -> std::optional<std::string> {
    const std::string prefix = "/report?" + encoded(name + " ");
    for (const auto& r : web_.requests()) {
      if (r.rfind(prefix, 0) == 0) return r.substr(prefix.size());
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return answer_of("after").has_value() || !program.running(); }, 60s))
      << program.output();
  ASSERT_TRUE(program.running()) << program.output();
  EXPECT_EQ(*answer_of("after"), "200");

  struct Row {
    const char* name;
    std::string answer;  // as the page reported it (percent-encoded)
  };
  const std::vector<Row> rows = {
      {"bad-escape",
       encoded("403 \"Command get_\xEF\xBF\xBD\xEF\xBF\xBDsettings not allowed by ACL\"")},
      {"truncated", encoded("403 \"Command app_info")},
      {"nul-newline", encoded("403 \"Command app_info\\u0000\\nERROR not allowed by ACL\"")},
      {"long-name", encoded("403 \"Command xxxx")},
      {"body-not-utf8", encoded("400 \"invalid arguments for command app_info: invalid JSON")},
      {"body-deep", encoded("400 \"invalid arguments for command app_info: invalid JSON: nesting")},
      {"body-nul", ""},
      {"odd-headers", encoded("200 {")},
      {"body-large",
       encoded("400 \"invalid arguments for command get_settings: the body is too large")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = answer_of(row.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->substr(0, row.answer.size()), row.answer);
  }

  ASSERT_TRUE(eventually([&] {
    for (const auto& r : foreign.requests())
      if (r.rfind("/report?foreign", 0) == 0) return true;
    return false;
  })) << program.output();
  for (const auto& r : foreign.requests()) {
    if (r.rfind("/report?foreign", 0) == 0) {
      EXPECT_EQ(r, "/report?foreign%20kept%20undefined");
    }
  }
  EXPECT_TRUE(program.running());
}

TEST_F(ProgramTest, ALaterShowBringsTheWindowBackAsTheUserLeftIt) {
  Program program(home_, app_url(), {});
  ASSERT_TRUE(eventually([&] { return x_.find("Quillor") && x_.find("Quillor")->viewable; }))
      << program.output();
  const Window main = x_.find("Quillor")->id;
  ASSERT_TRUE(eventually([&] { return x_.maximized(main); })) << "the first show maximises";

  // The user makes it smaller, closes it, and brings it back with a second launch; one more
  // launch after that makes sure the show it asked for has been carried out.
  x_.unmaximize(main);
  ASSERT_TRUE(eventually([&] { return !x_.maximized(main); }));
  const int restored_width = x_.find("Quillor")->width;
  x_.close(main);
  ASSERT_TRUE(eventually([&] { return !x_.find("Quillor")->viewable; }));
  for (int launch = 0; launch < 2; ++launch) {
    Program again(home_, app_url(), {});
    EXPECT_EQ(again.wait_exit(), 0);
    ASSERT_TRUE(eventually([&] { return x_.find("Quillor")->viewable; }));
  }
  EXPECT_FALSE(x_.maximized(main)) << "a later show maximised the window again";
  EXPECT_EQ(x_.find("Quillor")->width, restored_width);
  EXPECT_TRUE(program.running());
}

// The web app with a note field, a link that asks for a new window and a button that opens one;
// it answers GET /ask (once published) with what the field holds and which document it is.
const char* kNotePage = R"html(<!doctype html><html><head><title>Notes</title></head>
<body style="margin:0">
<input id="note" style="position:absolute;left:20px;top:20px;width:300px;height:30px">
<a id="link" href="/other" target="_blank"
   style="position:absolute;left:20px;top:80px;width:300px;height:40px;display:block">Other</a>
<button id="pop" onclick="window.open('/opened')"
   style="position:absolute;left:20px;top:140px;width:300px;height:40px">Open</button>
<script>
const report = (what) => fetch("/report?" + encodeURIComponent(what));
const doc = String(Math.random()).slice(2);
const note = document.getElementById("note");
note.addEventListener("focus", () => report("focused"));
note.addEventListener("input", () => report("typed:" + note.value));
window.quillorDesktop.invoke("app_info").then(() => report("ready:" + doc));
(function ask() {
  fetch("/ask", {cache: "no-store"}).then((r) => {
    if (r.status !== 200) return setTimeout(ask, 50);
    report("state:" + document.getElementById("note").value + ":" + location.pathname + ":" + doc);
  }, () => setTimeout(ask, 50));
})();
</script></body></html>)html";

// A page opened in a window of its own: it reports what its calls get, through the command
// scheme and through the bridge object when it has one.
std::string opened_page(const std::string& name) {
  return R"html(<!doctype html><html><head><title>)html" + name +
         R"html(</title></head><body><h1>)html" + name + R"html(</h1><script>
const direct = fetch("quillor-ipc://localhost/app_info", {method: "POST", headers: {"Content-Type": "application/json"}, body: "{}"})
  .then((r) => String(r.status), () => "failed");
const bridged = window.quillorDesktop ? window.quillorDesktop.invoke("app_info").then(() => "ok", (e) => "refused " + e)
                                      : Promise.resolve("none");
Promise.all([direct, bridged]).then(([d, b]) => fetch("/report?" + encodeURIComponent(document.title + "|" + d + "|" + b)));
</script></body></html>)html";
}

TEST_F(ProgramTest, PagesOpenedByTheWebAppGetWindowsOfTheirOwnAndTheNoteStays) {
  web_.set_html("/", kNotePage);
  web_.set_html("/other", opened_page("Other page"));
  web_.set_html("/opened", opened_page("Opened page"));
  Program program(home_, app_url(), {});
  ASSERT_TRUE(eventually([&] { return x_.find("Quillor") && x_.find("Quillor")->viewable; }))
      << program.output();
  const Window main = x_.find("Quillor")->id;
  std::string doc;
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : reports())
      if (r.rfind("/report?ready%3A", 0) == 0) doc = r.substr(16);
    return !doc.empty() && x_.maximized(main);
  })) << program.output();

  // A note is being written when the user follows the link, then the button.
  x_.click(main, 40, 35);
  ASSERT_TRUE(eventually([&] { return reported("focused"); }));
  const std::string note = "anamnes";
  for (std::size_t i = 1; i <= note.size(); ++i) {
    x_.type(note.substr(i - 1, 1));
    ASSERT_TRUE(eventually([&] { return reported(encoded("typed:" + note.substr(0, i))); }))
        << ::testing::PrintToString(reports());
  }
  struct Row {
    const char* name;
    int y;              // where it is clicked in the web app
    const char* title;  // of the window it opens
  };
  const Row rows[] = {
      {"a link with target _blank", 100, "Other page"},
      {"window.open from a click", 160, "Opened page"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    x_.click(main, 40, row.y);
    ASSERT_TRUE(eventually([&] {
      auto opened = x_.find(row.title);
      return opened && opened->viewable;
    })) << program.output();
    // Its page calls no command, whichever way it tries.
    const std::string want = encoded(std::string(row.title) + "|");
    std::string got;
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : reports())
        if (r.rfind("/report?" + want, 0) == 0) got = r.substr(8 + want.size());
      return !got.empty();
    })) << ::testing::PrintToString(reports());
    EXPECT_EQ(got.substr(0, 6), encoded("403|")) << got;
    EXPECT_EQ(got.find(encoded("|ok")), std::string::npos) << got;
    x_.close(x_.find(row.title)->id);
    ASSERT_TRUE(eventually([&] {
      auto opened = x_.find(row.title);
      return !opened || !opened->viewable;
    }));
  }

  // The web app's view kept its document and what was typed into it.
  web_.set_html("/ask", "ok");
  EXPECT_TRUE(eventually([&] { return reported(encoded("state:anamnes:/:") + doc); }))
      << ::testing::PrintToString(reports());
  EXPECT_TRUE(program.running());
}

}  // namespace

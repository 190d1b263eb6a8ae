// The overlay on a screen without a compositing manager, as many desktops come: nothing blends
// its clear pixels with what lies below, so the window itself must take the shape of the pill.
// The test runs on a display of its own (Xvfb and openbox, no compositor), starts a compositor
// and stops it again, and looks at the screen each time.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "embedded_pages_rig.hpp"
#include "host/app.hpp"
#include "host/main_thread.hpp"

// X11 last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace quillor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace rig;

// A private display without a compositor for this process, stopped by its state folder.
class PlainDisplay {
 public:
  PlainDisplay()
      : dir_(fs::temp_directory_path() / ("quillor-plain-x-" + std::to_string(::getpid()))) {
    const std::string start = std::string(QUILLOR_SOURCE_DIR) + "/scripts/e2e/xstack start " +
                              dir_.string() + " --no-compositor >/dev/null";
    if (std::system(start.c_str()) != 0) return;
    std::ifstream env(dir_ / "env");
    std::string line;
    while (std::getline(env, line))
      if (line.rfind("DISPLAY=", 0) == 0) display_ = line.substr(8);
  }
  ~PlainDisplay() {
    const std::string stop =
        std::string(QUILLOR_SOURCE_DIR) + "/scripts/e2e/xstack stop " + dir_.string();
    (void)std::system(stop.c_str());
    fs::remove_all(dir_);
  }
  const std::string& display() const { return display_; }

 private:
  fs::path dir_;
  std::string display_;
};

// A compositing manager started on the display, stopped by its pid.
class Compositor {
 public:
  Compositor() {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Compositor() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool screen_composited() {
  return gdk_screen_is_composited(gdk_screen_get_default()) != 0;
}

struct Shape {
  bool bounding_shaped = false;
  int x = 0, y = 0, width = 0, height = 0;  // the bounding shape's extents
  int input_rectangles = -1;
};
Shape shape_of(unsigned long xid) {
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  Shape out;
  Bool b = 0, c = 0;
  int bx = 0, by = 0, cx = 0, cy = 0;
  unsigned bw = 0, bh = 0, cw = 0, ch = 0;
  XSync(dpy, False);
  if (XShapeQueryExtents(dpy, xid, &b, &bx, &by, &bw, &bh, &c, &cx, &cy, &cw, &ch)) {
    out.bounding_shaped = b != 0;
    out.x = bx;
    out.y = by;
    out.width = static_cast<int>(bw);
    out.height = static_cast<int>(bh);
  }
  int ordering = 0;
  XRectangle* r = XShapeGetRectangles(dpy, xid, ShapeInput, &out.input_rectangles, &ordering);
  if (r) XFree(r);
  return out;
}

// Whether the window's shape is the rectangle the page reports for its pill (rounded corners
// aside, which the extents do not show), give or take an edge pixel.
bool shaped_like(const Shape& shape, const Rect& pill) {
  auto close = [](int a, double b) { return std::abs(a - b) <= 2.0; };
  return shape.bounding_shaped && close(shape.x, pill.x) && close(shape.y, pill.y) &&
         close(shape.width, pill.width) && close(shape.height, pill.height);
}
std::string text(const Shape& s) {
  return "shape " + std::to_string(s.x) + "," + std::to_string(s.y) + " " +
         std::to_string(s.width) + "x" + std::to_string(s.height) +
         (s.bounding_shaped ? "" : " (none)");
}
std::string text(const std::optional<Rect>& r) {
  return r ? "pill " + std::to_string(r->x) + "," + std::to_string(r->y) + " " +
                 std::to_string(r->width) + "x" + std::to_string(r->height)
           : std::string("no pill");
}

// Whether the middle row of the shape, on screen, has no black pixel (the soft ends aside).
bool no_black_across(int ox, int oy, const Shape& shape) {
  const int y = oy + shape.y + shape.height / 2;
  for (int x = ox + shape.x + 6; x < ox + shape.x + shape.width - 6; ++x) {
    auto c = screen_pixel(x, y);
    if (!c || near(*c, Rgb{0, 0, 0})) return false;
  }
  return true;
}

// The screen around the overlay, for a person to look at when QUILLOR_E2E_SHOTS names a folder.
void keep_screenshot(const std::string& name, int x, int y) {
  const char* dir = std::getenv("QUILLOR_E2E_SHOTS");
  if (!dir || !*dir) return;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 440, 144);
  if (!shot) return;
  const std::string path = std::string(dir) + "/" + name + ".png";
  gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

TEST(OverlayWithoutCompositor, ShowsOnlyThePillAndFollowsItAndTheCompositor) {
  PlainDisplay plain;
  ASSERT_FALSE(plain.display().empty()) << "no display without a compositor could be started";
  ::setenv("DISPLAY", plain.display().c_str(), 1);
  const fs::path home = fs::temp_directory_path() / ("quillor-plain-" + std::to_string(::getpid()));
  run_pages_app(home, [&](host::App& a) {
    ASSERT_FALSE(screen_composited());
    auto overlay = a.window("overlay");
    ASSERT_TRUE(overlay.has_value());
    ASSERT_TRUE(overlay->set_ignore_cursor_events(true).ok());
    constexpr int bx = 200, by = 200;
    GtkWidget* below = coloured_window(bx, by);
    ASSERT_TRUE(host::pump_main_until([&] { return gtk_widget_get_mapped(below) != 0; }, 10s));
    const int ox = bx + 100, oy = by + 60;
    ASSERT_TRUE(overlay->set_position({static_cast<double>(ox), static_cast<double>(oy)}).ok());
    ASSERT_TRUE(overlay->show().ok());
    const auto xid = overlay->native_id();
    ASSERT_TRUE(xid.ok());

    // Its page listens for states once its pill is there.
    ASSERT_TRUE(wait_for_element(a, "overlay", ".pill"));

    // The pill at the bottom centre of the 360 x 64 window, its clear corner, a point left of a
    // narrow pill and one outside the window.
    struct Seen {
      std::optional<Rgb> pill, corner, left, outside;
      std::string text() const {
        return "pill " + rig::text(pill) + " corner " + rig::text(corner) + " left " +
               rig::text(left) + " outside " + rig::text(outside);
      }
    } seen;
    const Rgb desktop = below_colour();
    auto look = [&] {
      seen.pill = screen_pixel(ox + 180, oy + 38);
      seen.corner = screen_pixel(ox + 3, oy + 3);
      seen.left = screen_pixel(ox + 30, oy + 38);
      seen.outside = screen_pixel(ox - 20, oy + 32);
      return seen.pill && seen.corner && seen.left && seen.outside;
    };
    // The pill's own colour is neither the desktop's nor black.
    auto is_pill = [&](const Rgb& c) { return !near(c, desktop) && !near(c, Rgb{0, 0, 0}); };
    auto shows = [&](bool left_is_pill) {
      return look() && is_pill(*seen.pill) && near(*seen.corner, desktop) &&
             near(*seen.outside, desktop) &&
             (left_is_pill ? is_pill(*seen.left) : near(*seen.left, desktop));
    };

    // Each pill in turn: the window takes its shape, around it the window below shows (not
    // black), and clicks still go through. The error pill is wide enough to reach the left point.
    struct Row {
      const char* name;
      OrderedJson state;
      bool reaches_left;
    };
    const Row rows[] = {
        {"listening", {{"state", "listening"}, {"level", 0.5}}, false},
        {"wide", {{"state", "error"}, {"message", "microphone_unavailable"}}, true},
        {"narrow", {{"state", "injected"}}, false},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const std::string selector = ".pill.state-" + row.state["state"].get<std::string>();
      a.emit("dictation://state", row.state);
      ASSERT_TRUE(wait_for_element(a, "overlay", selector));
      const auto pill = rect_of("overlay", selector);
      ASSERT_TRUE(pill.has_value());
      Shape shape;
      EXPECT_TRUE(host::pump_main_until(
          [&] {
            shape = shape_of(*xid);
            return shaped_like(shape, *pill);
          },
          20s))
          << text(shape) << ", " << text(pill);
      // What shows in the shape is the pill as the page draws it now: no black, no older pill.
      EXPECT_TRUE(host::pump_main_until(
          [&] { return shows(row.reaches_left) && no_black_across(ox, oy, shape); }, 20s))
          << seen.text();
      keep_screenshot(std::string("overlay-plain-") + row.name, ox - 40, oy - 40);
      EXPECT_EQ(shape.input_rectangles, 0);
    }
    const auto narrow = rect_of("overlay", ".pill.state-injected");

    // A compositor blends the whole window instead; when it stops, the shape comes back.
    {
      Compositor compositor;
      ASSERT_TRUE(host::pump_main_until(screen_composited, 20s));
      EXPECT_TRUE(host::pump_main_until([&] { return !shape_of(*xid).bounding_shaped; }, 20s));
      EXPECT_TRUE(host::pump_main_until([&] { return shows(false); }, 20s))
          << "blended: " << seen.text();
      EXPECT_EQ(shape_of(*xid).input_rectangles, 0);
      compositor.stop();
      ASSERT_TRUE(host::pump_main_until([] { return !screen_composited(); }, 20s));
    }
    EXPECT_TRUE(host::pump_main_until([&] { return shaped_like(shape_of(*xid), *narrow); }, 20s))
        << text(shape_of(*xid)) << ", " << text(narrow);
    EXPECT_TRUE(host::pump_main_until([&] { return shows(false); }, 20s))
        << "shaped again: " << seen.text();
    keep_screenshot("overlay-plain-again", ox - 40, oy - 40);
    EXPECT_EQ(shape_of(*xid).input_rectangles, 0);
    gtk_widget_destroy(below);
  });
}

}  // namespace
}  // namespace quillor

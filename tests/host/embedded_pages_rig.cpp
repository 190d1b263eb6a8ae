/*
 * Builds and runs the app on a throwaway home directory and lets a test examine its pages from two
 * sides. From inside, a script evaluated in a view finds an element and sends its class and
 * rectangle through the `record` command into one process-wide list, which the lookups search.
 * From outside, single screen pixels are read and compared with the flat colour of a popup window.
 * The lookups don't wait, so an element must be waited for before its rectangle or class is asked
 * for.
 */
#include "embedded_pages_rig.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/shell_context.hpp"
#include "host/authority.hpp"
#include "host/main_thread.hpp"
#include "manifest/app_context.hpp"

namespace quillor::rig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lets the pages' own start-up calls through and the test's "record" command as well; command
// bodies other than "record" are not registered, so the pages see "not found" answers.
class AllowAll : public host::CommandAuthority {
 public:
  // The command name plays no part: a page that is not local is refused even `record`.
  bool allows(std::string_view, const host::CallSource& source) const override {
    return source.local_page;
  }
};

// Records stay for the life of the process in arrival order, and lookups take the first match, so
// a repeated report for the same view and selector doesn't change the answer.
struct Records {
  std::mutex mutex;
  std::vector<OrderedJson> items;
  bool has(const std::string& label, const std::string& selector) {
    std::lock_guard lock(mutex);
    for (const auto& r : items) {
      if (r.value("label", "") == label && r.value("selector", "") == selector) return true;
    }
    return false;
  }
};

Records& records() {
  static Records r;
  return r;
}

// Reports the first element matching `selector` once it exists, through the host object.
std::string probe(const std::string& selector) {
  // A JSON dump doubles as a quoted, escaped script literal: a[x="y"] becomes "a[x=\"y\"]".
  const std::string quoted = OrderedJson(selector).dump();
  // The rectangle is in CSS pixels relative to the view's viewport, not the screen.
  return "(function poll(){const host=window.__QUILLOR_HOST__;const el=document.querySelector(" +
         quoted +
         ");if(host&&el){const "
         "r=el.getBoundingClientRect();host.invoke('record',{label:host.label,selector:" +
         quoted +
         ",className:String(el.className),rect:[r.x,r.y,r.width,r.height]});}else{setTimeout(poll,"
         "50);}})();";
}

// Channel fractions from 0 to 1, shared by the painter and the expected colour so that the two
// agree.
constexpr double kBelow[3] = {0.75, 0.19, 0.5};

}  // namespace

Result<host::App> build_pages_app(const fs::path& home) {
  // Deletes whatever `home` holds, so pass only a disposable path.
  fs::remove_all(home);
  for (const char* d : {"config", "data", "cache", "run"}) fs::create_directories(home / d);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);

  // Comes after the environment is set, so that paths derived from those variables land under
  // `home`.
  auto context = std::make_shared<manifest::AppContext>(manifest::build_app_context());
  host::ShellContext shell = make_shell_context(context);
  shell.authority = std::make_shared<AllowAll>();

  host::AppBuilder builder;
  builder.invoke_handler([](host::CommandCall& call) {
    if (call.command != "record") return false;
    {
      std::lock_guard lock(records().mutex);
      records().items.push_back(call.args);
    }
    call.reply.resolve(OrderedJson());
    return true;
  });
  return builder.build(shell);
}

void run_pages_app(const fs::path& home, const std::function<void(host::App&)>& body) {
  auto built = build_pages_app(home);
  ASSERT_TRUE(built.ok()) << built.error().chain();
  host::App app = *built;
  bool ran = false;
  // The body runs inside the ready event, so it has to pump the main loop itself while it waits. A
  // failed ASSERT in the body returns only from the body, and exit is still reached.
  const int code = app.run([&](host::App& a, const host::RunEvent& event) {
    if (event.kind != host::RunEventKind::ready) return;
    ran = true;
    body(a);
    a.exit(0);
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(code, 0);
  fs::remove_all(home);
}

// Evaluates the probe again now and then (a probe run before the page loaded is lost) until
// the record arrives.
bool wait_for_element(const host::App& app, const std::string& view, const std::string& selector) {
  auto next_probe = std::chrono::steady_clock::now();
  return host::pump_main_until(
      [&] {
        if (records().has(view, selector)) return true;
        if (std::chrono::steady_clock::now() >= next_probe) {
          // The view may not exist yet; the next attempt follows a second later.
          if (auto v = app.webview(view)) (void)v->eval(probe(selector));
          next_probe = std::chrono::steady_clock::now() + 1s;
        }
        return false;
      },
      30s);
}

std::optional<Rect> rect_of(const std::string& view, const std::string& selector) {
  std::lock_guard lock(records().mutex);
  for (const auto& r : records().items) {
    if (r.value("label", "") != view || r.value("selector", "") != selector) continue;
    const auto& rect = r["rect"];
    if (!rect.is_array() || rect.size() != 4) return std::nullopt;
    return Rect{rect[0].get<double>(), rect[1].get<double>(), rect[2].get<double>(),
                rect[3].get<double>()};
  }
  return std::nullopt;
}

// Empty both when there is no record and when the element has no class.
std::string class_of(const std::string& view, const std::string& selector) {
  std::lock_guard lock(records().mutex);
  for (const auto& r : records().items) {
    if (r.value("label", "") == view && r.value("selector", "") == selector)
      return r.value("className", "");
  }
  return {};
}

// Rounds to the nearest integer: 0.75 * 255 + 0.5 = 191.75 gives 191, and the whole colour is
// 191,48,128.
Rgb below_colour() {
  return Rgb{static_cast<int>(kBelow[0] * 255 + 0.5), static_cast<int>(kBelow[1] * 255 + 0.5),
             static_cast<int>(kBelow[2] * 255 + 0.5)};
}

GtkWidget* coloured_window(int x, int y) {
  // A popup: placed exactly where asked, with no window manager in between.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_widget_set_size_request(window, 600, 240);
  gtk_window_move(GTK_WINDOW(window), x, y);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_set_source_rgb(cr, kBelow[0], kBelow[1], kBelow[2]);
                     cairo_paint(cr);
                     // TRUE ends the draw handling here, so nothing is painted over the colour.
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show(window);
  return window;
}

std::optional<Rgb> screen_pixel(int x, int y) {
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (!pixbuf) return std::nullopt;
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
  Rgb out{p[0], p[1], p[2]};
  // The channels were copied out first, because `p` points into the pixbuf's own memory.
  g_object_unref(pixbuf);
  return out;
}

// Allows 8 steps per channel: against 191, 199 matches and 200 does not.
bool near(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

std::string text(const std::optional<Rgb>& c) {
  return c ? std::to_string(c->r) + "," + std::to_string(c->g) + "," + std::to_string(c->b)
           : std::string("none");
}

}  // namespace quillor::rig

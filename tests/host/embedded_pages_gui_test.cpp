// The embedded local pages inside the real shell: the overlay window shows the pill and the main
// window's local view the backdrop, and the pill follows a "dictation://state" event; on screen
// the pill is painted over the window below and the rest of the overlay lets that window show.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/shell_context.hpp"
#include "host/app.hpp"
#include "host/authority.hpp"
#include "manifest/app_context.hpp"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lets the pages' own start-up calls through and the test's "record" command as well; command
// bodies other than "record" are not registered, so the pages see "not found" answers.
class AllowAll : public host::CommandAuthority {
 public:
  bool allows(std::string_view, const host::CallSource& source) const override {
    return source.local_page;
  }
};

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
  std::string class_of(const std::string& label, const std::string& selector) {
    std::lock_guard lock(mutex);
    for (const auto& r : items) {
      if (r.value("label", "") == label && r.value("selector", "") == selector)
        return r.value("className", "");
    }
    return {};
  }
};

Records& records() {
  static Records r;
  return r;
}

// Reports the first element matching `selector` once it exists, through the host object.
std::string probe(const std::string& selector) {
  const std::string quoted = OrderedJson(selector).dump();
  return "(function poll(){const host=window.__QUILLOR_HOST__;const el=document.querySelector(" +
         quoted + ");if(host&&el){host.invoke('record',{label:host.label,selector:" + quoted +
         ",className:String(el.className)});}else{setTimeout(poll,50);}})();";
}

// Evaluates the probe again now and then (a probe run before the page loaded is lost) until
// the record arrives.
bool wait_for_element(const host::App& app, const std::string& view, const std::string& selector) {
  auto next_probe = std::chrono::steady_clock::now();
  return host::pump_main_until(
      [&] {
        if (records().has(view, selector)) return true;
        if (std::chrono::steady_clock::now() >= next_probe) {
          if (auto v = app.webview(view)) (void)v->eval(probe(selector));
          next_probe = std::chrono::steady_clock::now() + 1s;
        }
        return false;
      },
      30s);
}

// A plain window painted in one colour, to lie below the overlay.
constexpr double kBelow[3] = {0.75, 0.19, 0.5};

GtkWidget* coloured_window(int x, int y) {
  // A popup: placed exactly where asked, with no window manager in between.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_widget_set_size_request(window, 600, 240);
  gtk_window_move(GTK_WINDOW(window), x, y);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_set_source_rgb(cr, kBelow[0], kBelow[1], kBelow[2]);
                     cairo_paint(cr);
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show(window);
  return window;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The screen as the compositor shows it, at one point.
std::optional<Rgb> screen_pixel(int x, int y) {
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (!pixbuf) return std::nullopt;
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
  Rgb out{p[0], p[1], p[2]};
  g_object_unref(pixbuf);
  return out;
}

bool near(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

TEST(EmbeddedPages, OverlayPillAndBackdropInTheRealShell) {
  const fs::path home = fs::temp_directory_path() / ("quillor-pages-" + std::to_string(::getpid()));
  fs::remove_all(home);
  for (const char* d : {"config", "data", "cache", "run"}) fs::create_directories(home / d);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);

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
  auto built = builder.build(shell);
  ASSERT_TRUE(built.ok()) << built.error().chain();
  host::App app = *built;

  bool checked = false;
  const int code = app.run([&](host::App& a, const host::RunEvent& event) {
    if (event.kind != host::RunEventKind::ready) return;
    checked = true;
    // The declared overlay window carries the entry page; the main window gets its local view.
    host::WindowOptions main_options;
    main_options.label = "main";
    main_options.title = "Quillor";
    main_options.size = {1280, 860};
    auto main_window = a.create_window(main_options);
    ASSERT_TRUE(main_window.ok()) << main_window.error().chain();
    host::WebViewOptions local;
    local.label = "main";
    local.url = "index.html";
    local.auto_resize = true;
    ASSERT_TRUE(main_window->add_child(local).ok());
    ASSERT_TRUE(main_window->show().ok());
    auto overlay = a.window("overlay");
    ASSERT_TRUE(overlay.has_value()) << "the declared overlay window exists";
    ASSERT_TRUE(overlay->show().ok());

    EXPECT_TRUE(wait_for_element(a, "main", ".app-shell")) << "backdrop in the main window";
    EXPECT_TRUE(wait_for_element(a, "overlay", ".pill")) << "pill in the overlay";

    a.emit("dictation://state", OrderedJson{{"state", "listening"}, {"level", 0.5}});
    EXPECT_TRUE(wait_for_element(a, "overlay", ".pill.state-listening"));
    EXPECT_NE(records().class_of("overlay", ".pill.state-listening").find("state-listening"),
              std::string::npos);

    // Over another window the pill is drawn and the overlay's clear surround shows that window
    // (a view drawn without a clear background shows black or white there).
    constexpr int bx = 200, by = 200;
    GtkWidget* below = coloured_window(bx, by);
    ASSERT_TRUE(host::pump_main_until([&] { return gtk_widget_get_mapped(below) != 0; }, 10s));
    const int ox = bx + 100, oy = by + 60;
    ASSERT_TRUE(overlay->hide().ok());
    ASSERT_TRUE(overlay->set_position({static_cast<double>(ox), static_cast<double>(oy)}).ok());
    ASSERT_TRUE(overlay->show().ok());
    const Rgb below_colour{static_cast<int>(kBelow[0] * 255 + 0.5),
                           static_cast<int>(kBelow[1] * 255 + 0.5),
                           static_cast<int>(kBelow[2] * 255 + 0.5)};
    // The pill sits at the bottom centre of the 360 x 64 overlay; its top-left corner is clear.
    struct Seen {
      std::optional<Rgb> pill, corner, outside, left;
      std::string text() const {
        auto one = [](const std::optional<Rgb>& c) {
          return c ? std::to_string(c->r) + "," + std::to_string(c->g) + "," + std::to_string(c->b)
                   : std::string("none");
        };
        return "pill " + one(pill) + " corner " + one(corner) + " outside " + one(outside) +
               " left " + one(left);
      }
    } seen;
    auto look = [&] {
      seen.pill = screen_pixel(ox + 180, oy + 32);
      seen.corner = screen_pixel(ox + 3, oy + 3);
      seen.outside = screen_pixel(ox - 20, oy + 32);
      seen.left = screen_pixel(ox + 30, oy + 32);
      return seen.pill && seen.corner && seen.outside && seen.left &&
             near(*seen.outside, below_colour);
    };
    EXPECT_TRUE(host::pump_main_until(
        [&] {
          return look() && !near(*seen.pill, below_colour) && near(*seen.corner, below_colour);
        },
        20s))
        << seen.text();

    // A wide pill, then a narrow one: where only the wide one was, the window below shows
    // again (a view whose updates are laid over the old picture keeps the wide pill there).
    a.emit("dictation://state",
           OrderedJson{{"state", "error"}, {"message", "microphone_unavailable"}});
    EXPECT_TRUE(wait_for_element(a, "overlay", ".pill.state-error"));
    EXPECT_TRUE(
        host::pump_main_until([&] { return look() && !near(*seen.left, below_colour); }, 20s))
        << "the wide pill reaches the left: " << seen.text();
    a.emit("dictation://state", OrderedJson{{"state", "injected"}});
    EXPECT_TRUE(wait_for_element(a, "overlay", ".pill.state-injected"));
    EXPECT_TRUE(host::pump_main_until(
        [&] { return look() && near(*seen.left, below_colour) && !near(*seen.pill, below_colour); },
        20s))
        << "the narrow pill leaves the left clear: " << seen.text();
    gtk_widget_destroy(below);
    a.exit(0);
  });
  EXPECT_TRUE(checked);
  EXPECT_EQ(code, 0);
  fs::remove_all(home);
}

}  // namespace
}  // namespace quillor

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

#include "embedded_pages_rig.hpp"
#include "host/app.hpp"
#include "host/main_thread.hpp"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace rig;

TEST(EmbeddedPages, OverlayPillAndBackdropInTheRealShell) {
  const fs::path home = fs::temp_directory_path() / ("quillor-pages-" + std::to_string(::getpid()));
  run_pages_app(home, [&](host::App& a) {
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
    EXPECT_NE(class_of("overlay", ".pill.state-listening").find("state-listening"),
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
    const Rgb below_colour = rig::below_colour();
    // The pill sits at the bottom centre of the 360 x 64 overlay; its top-left corner is clear.
    struct Seen {
      std::optional<Rgb> pill, corner, outside, left;
      std::string text() const {
        return "pill " + rig::text(pill) + " corner " + rig::text(corner) + " outside " +
               rig::text(outside) + " left " + rig::text(left);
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
  });
}

}  // namespace
}  // namespace quillor

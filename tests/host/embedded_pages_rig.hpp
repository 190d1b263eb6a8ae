#pragma once
// The embedded local pages in the real shell, for the gui tests: a shell whose pages may call
// what they ask for and report back through "record", probes of their elements, a coloured
// window to lie below the overlay and the screen's pixels.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "host/app.hpp"

namespace quillor::rig {

// Points HOME and the XDG folders at a new folder `home` and builds the shell with the
// application's own pages; every "record" call is kept for the probes below.
Result<host::App> build_pages_app(const std::filesystem::path& home);

// Builds that shell in `home`, runs `body` once its event loop is ready and then ends the loop
// (also when an assertion of `body` returned early); the folder goes afterwards.
void run_pages_app(const std::filesystem::path& home, const std::function<void(host::App&)>& body);

// Waits until an element matching `selector` exists in the view labelled `view`.
bool wait_for_element(const host::App& app, const std::string& view, const std::string& selector);
// The class of the element that a probe of `selector` in `view` found (empty if none).
std::string class_of(const std::string& view, const std::string& selector);
// Where that element lay in its page (CSS pixels), when it was found.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
std::optional<Rect> rect_of(const std::string& view, const std::string& selector);

struct Rgb {
  int r = 0, g = 0, b = 0;
};
// The colour of the window that coloured_window paints.
Rgb below_colour();
// A popup painted in that one colour, 600 x 240 at (x, y), shown.
GtkWidget* coloured_window(int x, int y);
// The screen as it shows at one point.
std::optional<Rgb> screen_pixel(int x, int y);
bool near(const Rgb& a, const Rgb& b);
std::string text(const std::optional<Rgb>& c);

}  // namespace quillor::rig

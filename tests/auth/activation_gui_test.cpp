// The activation script in a real web view: a page confirms a user code only when it is on the
// web application's origin, however a page of another origin dresses itself up.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "auth/device_sign_in.hpp"
#include "webapp_server.hpp"

namespace quillor::testing {
namespace {

using namespace std::chrono_literals;

// Defines its own desktop object, as a foreign page can, and tries to pass for `claimed`.
std::string foreign_page(const std::string& claimed) {
  return R"(<!doctype html><html><body><script>
window.__got = [];
window.quillorDesktop = { __activate: (code) => { window.__got.push(code); } };
const claimed = )" +
         std::string("\"") + claimed + R"(";
try { Object.defineProperty(window.location, "origin", { get: () => claimed }); } catch (e) {}
try { Object.defineProperty(window, "location", { value: { origin: claimed } }); } catch (e) {}
try { Object.defineProperty(Location.prototype, "origin", { get: () => claimed }); } catch (e) {}
try { window.location.__proto__ = { origin: claimed }; } catch (e) {}
fetch("/ready");
</script></body></html>)";
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (done()) return true;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return done();
}

std::size_t count(const WebAppServer& server, const std::string& target) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r == target ? 1 : 0;
  return n;
}

TEST(ActivationScriptInAWebView, APageOfAnotherOriginNeverReceivesTheCode) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
  std::random_device rd;
  const auto cache =
      std::filesystem::temp_directory_path() / ("quillor-activation-" + std::to_string(rd()));
  ::setenv("XDG_CACHE_HOME", (cache / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (cache / "data").c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  WebAppServer app;      // the web application's origin
  WebAppServer foreign;  // another origin, shown in the view
  foreign.set_html("/", foreign_page(app.origin()));
  foreign.set_html("/ready", "ok");
  foreign.set_html("/log", "ok");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (foreign.origin() + "/").c_str());
  ASSERT_TRUE(spin_until([&] { return count(foreign, "/ready") == 1; }, 20s));

  auto evaluate = [&](const std::string& script) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  };
  // The desktop asks for the app's origin: the foreign page gets nothing, whatever it claims.
  evaluate(auth::activation_script("ABCD-1234", app.origin()));
  // Positive control, through the same view: a script addressed to the page's own origin does
  // reach its function, so the silence above is the origin test's doing.
  evaluate(auth::activation_script("WXYZ-9876", foreign.origin()));
  // Scripts run in order in the page, so this one reports what both calls left behind.
  evaluate(R"(fetch("/log?" + encodeURIComponent(JSON.stringify(window.__got)));)");
  std::string log;
  ASSERT_TRUE(spin_until(
      [&] {
        for (const auto& r : foreign.requests())
          if (r.rfind("/log?", 0) == 0) log = r;
        return !log.empty();
      },
      20s));
  EXPECT_EQ(log, "/log?%5B%22WXYZ-9876%22%5D") << "only the code addressed to its own origin";

  gtk_widget_destroy(window);
  spin_until([] { return false; }, 100ms);
  std::error_code ec;
  std::filesystem::remove_all(cache, ec);
}

}  // namespace
}  // namespace quillor::testing

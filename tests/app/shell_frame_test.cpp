// The application frame in-process on a real shell: setup's windows, the tray menu's six items
// and what each does, deep-link payloads, and quitting with its log lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/frame.hpp"
#include "app/shell_context.hpp"
#include "app/main_window.hpp"
#include "core/core.hpp"
#include "host/app.hpp"
#include "manifest/app_context.hpp"
#include "runtime/log.hpp"
#include "webapp_server.hpp"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Logs {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& text) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

bool wait_for(const std::function<bool()>& done) { return host::pump_main_until(done, 20s); }

TEST(Frame, TrayMenuWindowsDeepLinksAndQuit) {
  const fs::path home = fs::temp_directory_path() / ("quillor-frame-" + std::to_string(::getpid()));
  fs::remove_all(home);
  for (const char* d : {"config", "data", "cache", "run"}) fs::create_directories(home / d);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  testing::WebAppServer web;
  // The web application listens through the bridge and reports over its own server.
  web.set_html("/sub/path", R"(<!doctype html><body>app<script>
    const report = (what) => fetch("/report?" + encodeURIComponent(what));
    window.quillorDesktop.listen("update://ready", (payload) => report("event:" + JSON.stringify(payload)));
    window.quillorDesktop.invoke("get_settings").then((s) => report("settings:" + s.language),
                                                      (e) => report("settings-error:" + e));
  </script></body>)");
  web.set_html("/report", "ok");
  web.set_html("/dashboard/settings", "<!doctype html><body>settings</body>");
  ::setenv("QUILLOR_APP_URL", (web.origin() + "/sub/path?x=1").c_str(), 1);

  Logs logs;
  log::uninstall_output();
  log::OutputOptions options;
  options.colours = false;
  options.filter = log::Filter::from_env_value("info");
  ASSERT_TRUE(log::install_output_to(options, [&](std::string_view line) {
                std::lock_guard lock(logs.mutex);
                logs.lines.emplace_back(line);
              }).ok());

  auto context = std::make_shared<manifest::AppContext>(manifest::build_app_context());
  auto builder = make_app_builder({"quillor-dictate"}, FrameOptions{.single_instance = false, .global_shortcuts = false});
  auto built = builder.build(make_shell_context(context));
  ASSERT_TRUE(built.ok()) << built.error().chain();
  host::App app = *built;
  app.manage(context);

  bool checked = false;
  const int code = app.run([&](host::App& a, const host::RunEvent& event) {
    on_run_event(a, event);
    if (event.kind != host::RunEventKind::ready) return;
    checked = true;

    // Setup built the main window with both views, shown and maximised at the first show.
    auto main = a.window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->title().value_or(""), "Quillor");
    EXPECT_TRUE(wait_for([&] { return main->is_maximized().value_or(false); }));
    ASSERT_TRUE(a.webview("main").has_value());
    ASSERT_TRUE(a.webview("quillor").has_value());
    auto overlay = a.window("overlay");
    ASSERT_TRUE(overlay.has_value());
    EXPECT_FALSE(overlay->is_visible().value_or(true));

    // The web-app view calls a command and receives an event through the bridge script.
    auto has_request = [&](const std::string& r) {
      for (const auto& seen : web.requests()) {
        if (seen == r) return true;
      }
      return false;
    };
    EXPECT_TRUE(wait_for([&] { return has_request("/report?settings%3Asv"); }));
    a.emit("update://ready", OrderedJson{{"version", "0.4.0"}});
    EXPECT_TRUE(wait_for([&] { return has_request("/report?event%3A%7B%22version%22%3A%220.4.0%22%7D"); }))
        << web.requests().back();

    // The six items with their ids and texts, in order.
    const std::vector<host::MenuItemSpec> expected{
        {"open_quillor", "Öppna Quillor"},  {"open_dictation", "Diktering"},
        {"open_journal", "Journalöverföring"}, {"open_settings", "Inställningar"},
        {"toggle_pause", "Pausa diktering"}, {"quit", "Avsluta"}};
    const auto items = a.tray_items(kTrayId);
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(expected[i].id);
      EXPECT_EQ(items[i].id, expected[i].id);
      EXPECT_EQ(items[i].text, expected[i].text);
    }

    // Pause and resume: the item's text follows.
    auto core = a.state<core::Core>();
    ASSERT_NE(core, nullptr);
    auto text_of = [&](const std::string& id) {
      for (auto& item : a.tray_items(kTrayId)) {
        if (item.id == id) return item.text;
      }
      return std::string();
    };
    ASSERT_TRUE(a.activate_tray_item(kTrayId, "toggle_pause").ok());
    EXPECT_TRUE(wait_for([&] { return text_of("toggle_pause") == "Återuppta diktering"; }));
    EXPECT_TRUE(core->dictation->paused.load());
    ASSERT_TRUE(a.activate_tray_item(kTrayId, "toggle_pause").ok());
    EXPECT_TRUE(wait_for([&] { return text_of("toggle_pause") == "Pausa diktering"; }));
    EXPECT_FALSE(core->dictation->paused.load());

    // A settings page: the window comes forward and the web-app view goes to the page on the
    // app's origin, the sub-path of the app address dropped.
    ASSERT_TRUE(main->hide().ok());
    ASSERT_TRUE(a.activate_tray_item(kTrayId, "open_journal").ok());
    EXPECT_TRUE(main->is_visible().value_or(false));
    EXPECT_TRUE(wait_for([&] {
      return a.webview("quillor")->url().value_or("") ==
             web.origin() + "/dashboard/settings?tab=desktop-journal";
    })) << a.webview("quillor")->url().value_or("");

    // Deep-link payloads: only a JSON array of absolute URLs brings the window forward.
    for (const char* bad : {"\"quillor-dictate://open\"", "[1]", "[\"not a url\"]", "[\"quillor-dictate://a\"] x"}) {
      SCOPED_TRACE(bad);
      ASSERT_TRUE(main->hide().ok());
      on_deep_link(a, host::Event{"deep-link://new-url", 1, bad});
      EXPECT_FALSE(main->is_visible().value_or(true));
    }
    on_deep_link(a, host::Event{"deep-link://new-url", 2, " [ ] "});
    EXPECT_TRUE(main->is_visible().value_or(false));
    ASSERT_TRUE(main->hide().ok());
    a.emit("deep-link://new-url", OrderedJson::array({"quillor-dictate://open"}));
    EXPECT_TRUE(main->is_visible().value_or(false)) << "setup listens on the bus";

    // The web-app view keeps covering the window as it is resized; only the first show maximises.
    ASSERT_TRUE(main->show().ok());
    auto quillor = a.webview("quillor");
    auto covers = [&](double w, double h) {
      auto b = quillor->bounds();
      return b && b->first.x == 0 && b->first.y == 0 && b->second.width == w && b->second.height == h;
    };
    EXPECT_TRUE(wait_for([&] {
      auto size = main->inner_size();
      return size && covers(size->width, size->height);
    }));
    ASSERT_TRUE(main->hide().ok());
    show_main_window(a);
    EXPECT_TRUE(main->is_visible().value_or(false));

    // Other ids change nothing; quit ends the loop with 0.
    on_tray_menu_event(core, a, "Quit");
    ASSERT_TRUE(a.activate_tray_item(kTrayId, "quit").ok());
  });
  EXPECT_TRUE(checked);
  EXPECT_EQ(code, 0);
  const auto lines = logs.snapshot();
  const auto requested = index_of(lines, " WARN quillor_dictate_desktop: exit requested (code: Some(0))");
  const auto exiting = index_of(lines, " WARN quillor_dictate_desktop: app exiting");
  EXPECT_GE(requested, 0);
  EXPECT_GT(exiting, requested);
  log::uninstall_output();
  fs::remove_all(home);
}

}  // namespace
}  // namespace quillor

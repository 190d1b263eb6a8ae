// The origin check of the commands only the web app may call, on real views of the shell: the
// label of the view and the page it has committed to, as they change by navigation, by history
// and by going to another site and back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "bridge/app_url.hpp"
#include "embedded_pages_rig.hpp"
#include "host/app.hpp"
#include "host/main_thread.hpp"
#include "webapp_server.hpp"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kPage = "<!doctype html><html><body><h1>Page</h1></body></html>";

// Waits until the view has committed to `url`.
bool committed(const host::WebView& view, const std::string& url) {
  return host::pump_main_until(
      [&] {
        auto now = view.url();
        return now.ok() && *now == url;
      },
      20s);
}

TEST(AppOriginCheck, OnlyTheWebAppViewOnTheAppOriginPasses) {
  testing::WebAppServer web;
  testing::WebAppServer other;
  for (auto* server : {&web, &other}) {
    server->set_html("/notes", kPage);
    server->set_html("/", kPage);
  }
  ::setenv("QUILLOR_APP_URL", (web.origin() + "/").c_str(), 1);
  ASSERT_EQ(bridge::app_origin(), web.origin());
  const std::string port = web.origin().substr(web.origin().rfind(':'));

  const fs::path home =
      fs::temp_directory_path() / ("quillor-origin-" + std::to_string(::getpid()));
  rig::run_pages_app(home, [&](host::App& a) {
    host::WindowOptions options;
    options.label = "main";
    options.title = "Quillor";
    options.visible = false;
    auto window = a.create_window(options);
    ASSERT_TRUE(window.ok()) << window.error().chain();

    host::WebViewOptions web_app;
    web_app.label = "quillor";
    web_app.url = web.origin() + "/notes";
    auto view = window->add_child(web_app);
    ASSERT_TRUE(view.ok()) << view.error().chain();
    EXPECT_FALSE(bridge::is_from_app_origin(*view)) << "before its page is committed";

    // The view "quillor" as its page changes.
    struct Step {
      const char* name;
      std::function<void()> act;
      std::string url;  // committed afterwards
      bool passes;
    };
    const Step steps[] = {
        {"on the app origin", [] {}, web.origin() + "/notes", true},
        {"after a same-document history change",
         [&] { (void)view->eval("history.pushState({}, '', '/notes/2?tab=a#end')"); },
         web.origin() + "/notes/2?tab=a#end", true},
        {"on another port of the same host",
         [&] { (void)view->navigate(other.origin() + "/notes"); }, other.origin() + "/notes",
         false},
        {"on the same server under another host name",
         [&] { (void)view->navigate("http://localhost" + port + "/notes"); },
         "http://localhost" + port + "/notes", false},
        {"back on the app origin", [&] { (void)view->navigate(web.origin() + "/"); },
         web.origin() + "/", true},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      step.act();
      ASSERT_TRUE(committed(*view, step.url)) << view->url().value_or("no page");
      EXPECT_EQ(bridge::is_from_app_origin(*view), step.passes);
    }

    // Views of other labels never pass, whatever page they show.
    host::WebViewOptions main_view;
    main_view.label = "main";
    main_view.url = web.origin() + "/notes";
    auto labelled_main = window->add_child(main_view);
    ASSERT_TRUE(labelled_main.ok());
    ASSERT_TRUE(committed(*labelled_main, web.origin() + "/notes"));
    EXPECT_FALSE(bridge::is_from_app_origin(*labelled_main)) << "a view labelled main";
    auto overlay = a.webview("overlay");
    ASSERT_TRUE(overlay.has_value());
    ASSERT_TRUE(host::pump_main_until([&] { return overlay->url().ok(); }, 20s));
    EXPECT_FALSE(bridge::is_from_app_origin(*overlay)) << "the overlay's view";
  });
}

}  // namespace
}  // namespace quillor

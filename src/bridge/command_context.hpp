#pragma once
// What command bodies work on, handed to the dispatcher where the program is assembled: the
// shared state, the application context, the hotkey side's host and the shell's ports, as
// interfaces so that every body runs against fakes without a display.
//
// Thread contract: commands run on a runtime worker, one call at a time in arrival order; every
// port is callable from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/open_url/url_opener.hpp"
#include "runtime/result.hpp"

namespace quillor {
class Runtime;
namespace core {
struct Core;
}
namespace host {
class WebView;
}
namespace manifest {
struct AppContext;
}
namespace hotkey {
class HotkeyHost;
}
namespace auth {
class AccountShell;
}
namespace journal {
class Journal;
}
}  // namespace quillor

namespace quillor::bridge {

// The window shell as commands see it.
class CommandShell {
 public:
  virtual ~CommandShell() = default;
  // Reloads the web-app view; nothing to do while there is none.
  virtual Result<void> reload_web_app() = 0;
  // Ends the event loop and starts the program again.
  virtual void restart() = 0;
  // Calls `on_end` once the view's document has ended (another document committed, its web
  // process ended, the view went); at once when it has already. `on_end` runs on the main thread
  // and must not wait. A new watch of the same view and `key` replaces the earlier one.
  virtual void when_document_ends(const std::string& webview_label, std::uint64_t document,
                                  const std::string& key, std::function<void()> on_end) = 0;
};

// Members may be empty (a program part not built, a test); each command says what it needs and
// refuses when it is missing.
struct CommandContext {
  std::shared_ptr<core::Core> core;
  std::shared_ptr<const manifest::AppContext> app_context;
  std::shared_ptr<hotkey::HotkeyHost> hotkeys;
  std::shared_ptr<CommandShell> shell;
  std::shared_ptr<platform::UrlOpener> urls;
  // The web-app view and the event bus as the account's sign-in uses them.
  std::shared_ptr<auth::AccountShell> account_shell;
  // EHR profiles, field learning and note transfer.
  std::shared_ptr<journal::Journal> journal;
  // Whether a calling view is the web application's own page; empty: the app URL's origin check
  // (tests without a shell put their own answer here).
  std::function<bool(const host::WebView&)> is_app_page;
  // The application's runtime, where commands that await a request run; it outlives them.
  Runtime* runtime = nullptr;
};

}  // namespace quillor::bridge

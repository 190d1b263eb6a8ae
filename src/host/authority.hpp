#pragma once
// What the shell asks before a page's command call runs. The shell fills the source from what
// WebKit tells it (the request's web view and its Origin header, the view's committed URL), never
// from anything the page's message claims.

#include <string>
#include <string_view>

namespace quillor::host {

struct CallSource {
  std::string window_label;   // the window that holds the calling view
  std::string webview_label;  // the calling view
  bool local_page = false;    // the page is of the local-page origin
  std::string page_url;       // the view's committed URL (remote pages are matched against it)
};

// Decides every command call. Thread-safe; called on the main thread.
class CommandAuthority {
 public:
  virtual ~CommandAuthority() = default;
  virtual bool allows(std::string_view command_key, const CallSource& source) const = 0;
};

}  // namespace quillor::host

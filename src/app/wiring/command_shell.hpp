#pragma once
// The commands' shell port on the window shell: the web-app view by its label, the program's
// restart, the end of a calling page's document.

#include <memory>
#include <mutex>
#include "bridge/command_context.hpp"

#include "host/app.hpp"

namespace quillor::wiring {

class AppCommandShell final : public bridge::CommandShell {
 public:
  explicit AppCommandShell(host::App app) : app_(std::move(app)) {}
  Result<void> reload_web_app() override;
  void restart() override { app_.restart(); }
  void when_document_ends(const std::string& webview_label, std::uint64_t document,
                          const std::string& key, std::function<void()> on_end) override {
    app_.when_document_ends(webview_label, document, key, std::move(on_end));
  }

 private:
  host::App app_;
};

// The dispatcher as the shell calls it: commands run on the context once setup has made it;
// before that they find no shared state.
class CommandDispatcher {
 public:
  void set_context(std::shared_ptr<const bridge::CommandContext> context);
  bool operator()(host::CommandCall& call) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const bridge::CommandContext> context_;
};

}  // namespace quillor::wiring

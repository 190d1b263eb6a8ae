/*
 * Translates the manifest's application context into the types that the host shell works with.
 * Window declarations, icon, identifier, version and plug-in settings are copied once, while
 * permissions and local pages stay live behind two adapters that the shell queries for each call
 * or page. The adapters share ownership of what they wrap, so they do not depend on the context
 * object staying alive.
 */
#include "app/shell_context.hpp"

#include <string>

#include "manifest/page_request.hpp"

namespace quillor {
namespace {

// A command passes only if the authority accepts its key together with the calling window, webview
// and page URL. The decision is reduced to yes or no, so the reason for a refusal is not passed
// on.
class AuthorityAdapter final : public host::CommandAuthority {
 public:
  explicit AuthorityAdapter(std::shared_ptr<manifest::PermissionAuthority> authority)
      : authority_(std::move(authority)) {}
  bool allows(std::string_view key, const host::CallSource& source) const override {
    return authority_->decide(key, source.window_label, source.webview_label, source.page_url).ok();
  }

 private:
  std::shared_ptr<manifest::PermissionAuthority> authority_;
};

class PagesAdapter final : public host::PageProvider {
 public:
  explicit PagesAdapter(std::shared_ptr<const manifest::EmbeddedAssetTable> pages)
      : pages_(std::move(pages)) {}
  host::PageResponse answer(std::string_view uri) const override {
    auto page = manifest::answer_page_request(*pages_, uri);
    host::PageResponse out;
    out.status = page.status;
    out.content_type = page.content_type;
    for (auto& [k, v] : page.headers) {
      // The content type already travels in its own field, so copying this header as well would
      // give it twice.
      if (k != "Content-Type") out.headers.emplace_back(k, v);
    }
    out.body.assign(page.body.begin(), page.body.end());
    return out;
  }

 private:
  std::shared_ptr<const manifest::EmbeddedAssetTable> pages_;
};

}  // namespace

host::WindowOptions window_options_from(const manifest::WindowDeclaration& d) {
  host::WindowOptions o;
  o.label = d.label;
  o.title = d.title;
  o.size = {d.width, d.height};
  // One given minimum is enough, and the other side becomes 0: a minimum width of 400 alone gives
  // 400 by 0.
  if (d.min_width || d.min_height) o.min_size = host::LogicalSize{d.min_width.value_or(0), d.min_height.value_or(0)};
  // A position needs both coordinates; one alone is dropped and the window has no explicit
  // position.
  if (d.x && d.y) o.position = host::LogicalPosition{*d.x, *d.y};
  o.center = d.center;
  o.visible = d.visible;
  o.resizable = d.resizable;
  o.decorations = d.decorations;
  o.transparent = d.transparent;
  o.focusable = d.focusable;
  o.focus = d.focus;
  o.always_on_top = d.always_on_top;
  o.skip_taskbar = d.skip_taskbar;
  o.shadow = d.shadow;
  o.url = d.url.value;
  return o;
}

host::ShellContext make_shell_context(const std::shared_ptr<manifest::AppContext>& context) {
  host::ShellContext shell;
  for (const auto& d : context->configuration.app_settings.windows) {
    // Declarations without the create flag are left out, so the shell is not asked to make those
    // windows.
    if (d.create) shell.declared_windows.push_back(window_options_from(d));
  }
  shell.authority = std::make_shared<AuthorityAdapter>(context->authority);
  shell.pages = std::make_shared<PagesAdapter>(context->pages);
  // The pixels are copied, so the shell's icon does not refer back to the context. Without a
  // window icon, default_icon stays unset.
  if (context->window_icon) {
    host::IconImage icon;
    icon.rgba.assign(context->window_icon->rgba.begin(), context->window_icon->rgba.end());
    icon.width = context->window_icon->width;
    icon.height = context->window_icon->height;
    shell.default_icon = std::move(icon);
  }
  shell.identifier = context->configuration.identifier;
  shell.version = context->package.version.to_string();
  for (const auto& [name, value] : context->configuration.plugin_settings) shell.plugin_settings[name] = value;
  return shell;
}

}  // namespace quillor

#include "bridge/web_app_grant.hpp"

#include <mutex>
#include <set>

#include "bridge/bridge_script.hpp"
#include "manifest/local_origin.hpp"
#include "runtime/log.hpp"
#include "runtime/url.hpp"

namespace quillor::bridge {
namespace {

constexpr std::string_view kShellTarget = "quillor_dictate_desktop::shell";

struct GrantedOrigins {
  std::mutex mutex;
  std::set<std::string> origins;
};
GrantedOrigins& granted() {
  static GrantedOrigins g;
  return g;
}

}  // namespace

manifest::Capability bridge_capability(const std::string& origin) {
  return manifest::web_app_capability(origin);
}

Result<void> grant_bridge(manifest::PermissionAuthority* authority, const std::string& origin) {
  auto& g = granted();
  std::lock_guard lock(g.mutex);
  if (g.origins.count(origin)) return Ok();
  if (!authority)
    return Err(fmt::format("granting the bridge to {}: {}", origin, "no permission authority"));
  auto added = authority->add_capability(bridge_capability(origin));
  if (!added)
    return Err(std::move(added).error().context(fmt::format("granting the bridge to {}", origin)));
  g.origins.insert(origin);
  return Ok();
}

std::string bridge_script_for(const std::string& origin) {
  std::string script(bridge_script_text());
  const std::string placeholder = "__QUILLOR_ORIGIN__";
  const std::string literal = Json(origin).dump();
  // The search resumes behind the inserted text, so an inserted origin is not itself scanned for
  // the placeholder.
  for (auto pos = script.find(placeholder); pos != std::string::npos;
       pos = script.find(placeholder, pos + literal.size()))
    script.replace(pos, placeholder.size(), literal);
  return script;
}

bool on_new_window(const std::string& origin, const std::string& url,
                   const std::function<Result<void>(const std::string&)>& open) {
  // Opaque origins are written "null", so two equal "null" values do not prove the same origin.
  if (url_origin(url) == origin && origin != "null") return true;
  if (auto opened = open(url); !opened)
    log::warn(kShellTarget, "opening an external link failed: {}", opened.error().chain());
  return false;
}

}  // namespace quillor::bridge

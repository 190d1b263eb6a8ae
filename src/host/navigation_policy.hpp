#pragma once
// Where a view may go: local views stay on the local-page origin, other views never enter the
// shell's own schemes. Pure functions of the addresses, so they test without a display.

#include <string>
#include <string_view>

namespace quillor::host {

// A view's page is local when its address has no scheme ("index.html", "assets/x").
bool is_absolute_url(std::string_view url);
// The local-page address of a page path; "index.html" and "" are the origin's root.
std::string local_url(std::string_view path);
// Whether a view (local or remote) may load `uri`.
bool navigation_allowed(bool local_view, std::string_view uri);

}  // namespace quillor::host

/*
 * Finds the owner name of the frontmost window by reading X11 properties over a connection opened
 * afresh for each query. The query resolves its atoms once, tries the active window, then walks
 * the stacking list from its top and stops at the first window that passes the same test. Failed
 * requests and missing properties turn into empty values, so the caller gets at worst no name, not
 * an error.
 */
#include "platform/frontmost/ewmh_frontmost_x11.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/x11/xcb_connection.hpp"

namespace quillor::platform {

namespace {

template <class Reply>
XcbReply<Reply> own(Reply* reply) {
  return own_reply(reply);
}

// Asks only for an atom that already exists, so a query adds no names to the server. An unknown
// name gives XCB_ATOM_NONE; a property read with that atom fails and yields an empty list.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto reply = own(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// A property as a list of 32-bit values (windows, atoms); empty when missing or unreadable.
std::vector<uint32_t> property32(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                 xcb_atom_t type) {
  // The length limit counts 32-bit units, so at most 4096 values come back.
  auto reply = own(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), nullptr));
  if (!reply || reply->format != 32 || reply->type != type) return {};
  const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  // The length is in bytes: 12 bytes make 3 values. They are copied because they lie in memory
  // that belongs to the reply.
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  return std::vector<uint32_t>(values, values + count);
}

struct Atoms {
  xcb_atom_t active, stacking, type, type_normal, state, state_hidden;
};

// WM_CLASS holds two NUL-terminated strings, instance then class; the class names the program.
std::string window_class(xcb_connection_t* c, xcb_window_t window) {
  auto reply = own(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024), nullptr));
  if (!reply || reply->format != 8) return {};
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const std::string_view value(
      data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  const auto nul = value.find('\0');
  if (nul == std::string_view::npos) return {};
  // For "xterm", NUL, "XTerm", NUL this keeps "XTerm". The closing NUL may be absent, but a value
  // with no NUL at all has no class part.
  std::string_view klass = value.substr(nul + 1);
  if (auto end = klass.find('\0'); end != std::string_view::npos) klass = klass.substr(0, end);
  return std::string(klass);
}

std::optional<std::string> owner_if_qualifies(xcb_connection_t* c, xcb_window_t window,
                                              const Atoms& atoms) {
  if (window == XCB_WINDOW_NONE) return std::nullopt;
  // The window may have been destroyed since its id was read; the reply is then null and the
  // window is skipped.
  auto attributes =
      own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
  // Without a type a managed top-level counts as normal.
  const auto types = property32(c, window, atoms.type, XCB_ATOM_ATOM);
  // A window may list several types; normal anywhere among them is enough.
  if (!types.empty() && std::find(types.begin(), types.end(), atoms.type_normal) == types.end()) {
    return std::nullopt;
  }
  for (uint32_t s : property32(c, window, atoms.state, XCB_ATOM_ATOM)) {
    if (s == atoms.state_hidden) return std::nullopt;
  }
  std::string owner = window_class(c, window);
  if (owner.empty()) return std::nullopt;
  return owner;
}

}  // namespace

EwmhFrontmostApp::EwmhFrontmostApp(std::string display) : display_(std::move(display)) {}

std::optional<std::string> EwmhFrontmostApp::frontmost_owner_name() {
  auto connection = XcbConnection::open(display_);
  if (!connection) return std::nullopt;
  xcb_connection_t* c = connection->get();
  const xcb_window_t root = connection->root();

  const Atoms atoms{intern(c, "_NET_ACTIVE_WINDOW"),  intern(c, "_NET_CLIENT_LIST_STACKING"),
                    intern(c, "_NET_WM_WINDOW_TYPE"), intern(c, "_NET_WM_WINDOW_TYPE_NORMAL"),
                    intern(c, "_NET_WM_STATE"),       intern(c, "_NET_WM_STATE_HIDDEN")};

  // An active window of XCB_WINDOW_NONE fails the test below, which leads on to the stacking list.
  const auto active = property32(c, root, atoms.active, XCB_ATOM_WINDOW);
  if (!active.empty()) {
    if (auto owner = owner_if_qualifies(c, active.front(), atoms)) return owner;
  }
  // The stacking list runs bottom to top.
  const auto stacking = property32(c, root, atoms.stacking, XCB_ATOM_WINDOW);
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    if (auto owner = owner_if_qualifies(c, *it, atoms)) return owner;
  }
  return std::nullopt;
}

}  // namespace quillor::platform

#include "platform/x11/xcb_connection.hpp"

namespace quillor::platform {

Result<XcbConnection> XcbConnection::open(const std::string& display_name) {
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, Closer> connection(
      xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number));
  // xcb_connect never answers null: a failed connection is an object in the error state.
  if (xcb_connection_has_error(connection.get())) return Err("the display cannot be opened");
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem == 0) return Err("the display has no such screen");
  const xcb_window_t root = roots.data->root;
  return XcbConnection(std::move(connection), root);
}

}  // namespace quillor::platform

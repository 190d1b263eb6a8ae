#include "platform/x11/x_connection.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace quillor::platform {

struct XConnectionAccess {
  static void mark_lost(XConnection& c) { c.lost_.store(true); }
};

namespace {

struct Routing {
  std::mutex mutex;
  std::map<Display*, XConnection*> ours;
  XIOErrorHandler previous_io = nullptr;
};

Routing& routing() {
  static auto* r = new Routing();  // lives for the process: handlers may run during exit
  return *r;
}

int route_io_error(Display* display) {
  auto& r = routing();
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    if (auto it = r.ours.find(display); it != r.ours.end()) {
      XConnectionAccess::mark_lost(*it->second);
      // Returning lets Xlib call this connection's exit handler, which does not exit.
      return 0;
    }
    previous = r.previous_io;
  }
  if (previous) return previous(display);
  return 0;
}

void lost_without_exit(Display*, void*) {}

}  // namespace

void install_x_error_routing() {
  auto& r = routing();
  std::lock_guard lock(r.mutex);
  // Checked at every open: a toolkit initialised after our first connection replaces the
  // handler, and ours then goes back in front of its one.
  const XIOErrorHandler previous = XSetIOErrorHandler(route_io_error);
  if (previous != route_io_error) r.previous_io = previous;
}

Result<std::unique_ptr<XConnection>> XConnection::open(const std::string& display_name) {
  install_x_error_routing();
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) {
    const char* name = display_name.empty() ? std::getenv("DISPLAY") : display_name.c_str();
    return Err(fmt::format("cannot open the X display '{}'", name ? name : ""));
  }
  std::unique_ptr<XConnection> connection(new XConnection(display));
  {
    auto& r = routing();
    std::lock_guard lock(r.mutex);
    r.ours[display] = connection.get();
  }
  XSetIOErrorExitHandler(display, lost_without_exit, nullptr);
  connection->trap_.emplace(display);
  return connection;
}

XConnection::XConnection(Display* display) : display_(display) {}

XConnection::~XConnection() {
  // Closing a broken connection sends nothing; a live one flushes first.
  XCloseDisplay(display_);
  // Another connection may already have been given the same address: only drop our own entry.
  auto& r = routing();
  std::lock_guard lock(r.mutex);
  if (auto it = r.ours.find(display_); it != r.ours.end() && it->second == this) r.ours.erase(it);
}

}  // namespace quillor::platform

#pragma once
// An XCB connection of a short query (the frontmost window), closed with its owner. XCB answers
// every request with a reply or nothing, so errors come back as values without a trap.
//
// Thread contract: one connection per thread at a time.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/result.hpp"

namespace quillor::platform {

class XcbConnection {
 public:
  // Opens `display_name` (empty: DISPLAY); fails when no server answers.
  static Result<XcbConnection> open(const std::string& display_name = {});

  xcb_connection_t* get() const { return connection_.get(); }
  // The root window of the connection's default screen.
  xcb_window_t root() const { return root_; }

 private:
  struct Closer {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
  };
  XcbConnection(std::unique_ptr<xcb_connection_t, Closer> connection, xcb_window_t root)
      : connection_(std::move(connection)), root_(root) {}
  std::unique_ptr<xcb_connection_t, Closer> connection_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
};

// An XCB reply owned as it must be freed; empty when the request failed.
template <class Reply>
using XcbReply = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
XcbReply<Reply> own_reply(Reply* reply) {
  return XcbReply<Reply>(reply, &std::free);
}

}  // namespace quillor::platform

// The one error trap of our X11 connections, against a real X server (labelled gui): protocol
// errors come back as values on the connection that caused them and never reach the
// process-wide handler, whose default ends the process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/x11/x11_error_trap.hpp"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace quillor::platform {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

int g_process_handler_calls = 0;

constexpr Window kNoSuchWindow = 1;  // never a client's window id

TEST(X11ErrorTrap, ErrorsComeBackOnTheConnectionThatCausedThem) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests need DISPLAY (scripts/e2e/xstack)";
  XSetErrorHandler([](Display*, XErrorEvent*) {
    ++g_process_handler_calls;
    return 0;
  });
  DisplayPtr first(XOpenDisplay(nullptr)), second(XOpenDisplay(nullptr));
  ASSERT_TRUE(first && second);
  X11ErrorTrap trap(first.get()), other(second.get());

  // The first error since the last take is the one reported, however many follow it.
  XUnmapWindow(first.get(), kNoSuchWindow);
  for (int i = 0; i < 100; ++i) XMapWindow(first.get(), kNoSuchWindow);
  EXPECT_EQ(trap.sync_and_take("hiding"),
            "hiding: X error BadWindow (invalid Window parameter) (request " +
                std::to_string(X_UnmapWindow) + ")");
  EXPECT_EQ(trap.sync_and_take("again"), std::nullopt) << "taken once";
  EXPECT_EQ(other.sync_and_take("other"), std::nullopt) << "not the other connection's";

  // By serial: only the errors of the requests from `since` on.
  XMapWindow(first.get(), kNoSuchWindow);
  const unsigned long since = NextRequest(first.get());
  XUnmapWindow(first.get(), kNoSuchWindow);
  XSync(first.get(), False);
  const auto errors = trap.take_since(since);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error_code, BadWindow);
  EXPECT_EQ(errors[0].request_code, X_UnmapWindow);
  EXPECT_EQ(errors[0].serial, since);

  EXPECT_EQ(g_process_handler_calls, 0);
}

}  // namespace
}  // namespace quillor::platform

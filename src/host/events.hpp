#pragma once
// Window and run events delivered on the main thread, and events of the bus.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/types.hpp"

namespace quillor::host {

enum class WindowEventKind {
  resized,
  moved,
  close_requested,
  destroyed,
  focused,
  scale_factor_changed,
};

// Shared between the shell and a close handler: a handler may keep the window open.
struct CloseRequest {
  bool prevented = false;
  void prevent_close() { prevented = true; }
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::resized;
  PhysicalSize size;                    // resized
  bool focused = false;                 // focused
  double scale_factor = 1;              // scale_factor_changed
  std::shared_ptr<CloseRequest> close;  // close_requested
};

enum class RunEventKind { ready, exit_requested, exit, window_event, reopen };

struct RunEvent {
  RunEventKind kind = RunEventKind::ready;
  std::optional<int> exit_code;  // exit_requested: the requested code, none for a user's quit
  std::string label;             // window_event
  WindowEvent window_event;
};

// One event of the bus. The payload is JSON text.
struct Event {
  std::string name;
  std::uint64_t id = 0;
  std::string payload;
};
using EventHandler = std::function<void(const Event&)>;

}  // namespace quillor::host

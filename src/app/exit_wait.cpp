#include <glib.h>

#include "app/frame.hpp"
#include "injection/in_flight_wait.hpp"
#include "injection/injectors.hpp"
#include "injection/input_suppression.hpp"
#include "runtime/log.hpp"

namespace quillor {
namespace {

constexpr std::string_view kRoot = "quillor_dictate_desktop";

gboolean mark_woken(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Runs the main context for `duration`: a paste's clipboard calls and the target's fetch are
// served there.
void serve_main_context(std::chrono::milliseconds duration) {
  bool woken = false;
  g_timeout_add(static_cast<guint>(duration.count()), mark_woken, &woken);
  while (!woken) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace

void finish_injections_before_exit() {
  if (injection::INJECTIONS_IN_FLIGHT.load() == 0) return;
  const auto limit = injection::CLIPBOARD_PASTE_LIMIT;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!injection::wait_for_injections(limit, serve_main_context)) {
    log::warn(kRoot, "an injection was still running at exit");
    return;
  }
  // A finished paste may have left work queued here, such as handing the restored text to a
  // clipboard manager.
  while (std::chrono::steady_clock::now() < deadline && g_main_context_pending(nullptr))
    g_main_context_iteration(nullptr, FALSE);
}

}  // namespace quillor

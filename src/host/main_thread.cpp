/*
 * Remembers which thread is the main one and queues boxed jobs on GLib's default main context,
 * which runs them there one at a time.
 */
#include "host/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "runtime/panic.hpp"

namespace quillor::host {
namespace {
std::atomic<std::thread::id> g_main_id{};
}

void mark_main_thread() {
  g_main_id.store(std::this_thread::get_id());
}

// False on every thread until mark_main_thread has run, since a default id matches no running
// thread.
bool is_main_thread() {
  return g_main_id.load() == std::this_thread::get_id();
}

void post_to_main(std::function<void()> job) {
  auto* boxed = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(data);
        // A fatal error on the main thread ends the process.
        if (!run_guarded(*fn)) {
          // _Exit does not flush stdio buffers, so pending output is written first.
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(kPanicExitStatus);
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quillor::host

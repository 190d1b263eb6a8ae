/*
 * Runs the GTK main loop on a detached thread and passes work to it as idle callbacks. The
 * constructor blocks until the loop runs its first callback or initialisation fails, which settles
 * ok().
 */
#include "kit/gtk_thread.hpp"

#include <gtk/gtk.h>

#include <future>
#include <thread>

namespace quillor::kit {

GtkThread& GtkThread::instance() {
  static GtkThread thread;
  return thread;
}

GtkThread::GtkThread() {
  std::promise<bool> started;
  auto ready = started.get_future();
  std::thread([&started] {
    if (!gtk_init_check(nullptr, nullptr)) {
      started.set_value(false);
      return;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          static_cast<std::promise<bool>*>(p)->set_value(true);
          return G_SOURCE_REMOVE;
        },
        &started, nullptr);
    g_main_loop_run(loop);
  }).detach();
  ok_ = ready.get();
}

void GtkThread::run(const std::function<void()>& work) {
  std::promise<void> done;
  struct Job {
    const std::function<void()>* work;
    std::promise<void>* done;
  } job{&work, &done};
  // The job lives on this stack frame, and the wait below keeps it alive. Calling run() from the
  // GTK thread would block the very loop it waits for.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        (*j->work)();
        j->done->set_value();
        return G_SOURCE_REMOVE;
      },
      &job, nullptr);
  done.get_future().wait();
}

}  // namespace quillor::kit

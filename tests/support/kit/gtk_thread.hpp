#pragma once
// A GTK main loop on a thread of the test program's own, for tests that need GTK objects (a
// clipboard owner, a window) beside code under test that runs elsewhere. It runs until the test
// program exits.

#include <functional>

namespace quillor::kit {

class GtkThread {
 public:
  // The one loop of the process, started on first use.
  static GtkThread& instance();
  // False when GTK could not be initialised (no display).
  bool ok() const { return ok_; }
  // Runs `work` on the GTK thread and waits for it.
  void run(const std::function<void()>& work);

 private:
  GtkThread();
  bool ok_ = false;
};

}  // namespace quillor::kit

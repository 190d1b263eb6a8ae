#pragma once
// Helpers of the injection gui tests: child processes, the keyboard layout, the target window
// and a GTK main loop on a thread of its own.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/gtk_thread.hpp"

namespace quillor::testing {

struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::vector<std::string>& argv);

// Polls `done` every 10 ms until it holds or `limit` passes; answers its last value.
bool poll_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// Sets an XKB layout for the life of the object and puts the previous one back.
class ScopedLayout {
 public:
  explicit ScopedLayout(const std::string& layout);
  ~ScopedLayout();
  bool ok() const { return ok_; }

 private:
  std::vector<std::string> restore_;
  bool ok_ = false;
};

// The test target window in a child process; it reports its text to a file.
class TargetWindow {
 public:
  explicit TargetWindow(std::vector<std::string> extra_args = {});
  ~TargetWindow();
  TargetWindow(const TargetWindow&) = delete;
  TargetWindow& operator=(const TargetWindow&) = delete;

  nlohmann::json report() const;  // null until the first report
  std::string text() const;
  bool wait_focused();
  // Waits until the text equals `expected`; answers whether it did.
  bool wait_text(const std::string& expected);

 private:
  std::filesystem::path dir_;
  std::filesystem::path report_;
  pid_t pid_ = -1;
};

// One GTK main loop for the whole test program (GTK initialises once per process).
using GtkLoop = kit::GtkThread;

std::string display_name();

// Points HOME and the XDG directories at a temporary folder for this process and its children,
// once, so GTK keeps its caches and settings away from the user's.
void isolate_user_dirs();

}  // namespace quillor::testing

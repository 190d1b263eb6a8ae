/*
 * Supports tests that run against a real display: it starts helper programs, switches the keyboard
 * layout for a while, and drives a separate target window. That window writes its state to a JSON
 * file, and the waiting methods poll the file until focus or text is as expected. The scoped types
 * undo their work in their destructors.
 */
#include "gui_support.hpp"

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

extern char** environ;

namespace quillor::testing {

// Runs a program found through PATH and collects its standard output; argv must hold at least the
// program name. Output is read to its end before waiting for the exit, because a child that fills
// the pipe would block and never finish.
CommandResult run_command(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end, or the read loop below would never see the end of the
  // output.
  close(pipe_fds[1]);
  CommandResult result;
  if (spawned != 0) {
    close(pipe_fds[0]);
    return result;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    result.output.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // One last check, so a condition that came true during the final sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string display_name() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

// Has to run before libraries look up the user's directories, since GLib keeps the first answer.
// The static makes later calls do nothing.
void isolate_user_dirs() {
  static const bool done = [] {
    const auto base = std::filesystem::temp_directory_path() /
                      ("quillor-injection-home-" + std::to_string(getpid()));
    for (const char* sub : {"cache", "data", "config"})
      std::filesystem::create_directories(base / sub);
    setenv("HOME", base.c_str(), 1);
    setenv("XDG_CACHE_HOME", (base / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    // The exit handler cannot capture, so the path is static; being built before the handler is
    // registered, it is destroyed after the handler has run.
    static std::filesystem::path removed_at_exit = base;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed_at_exit, ec);
    });
    return true;
  }();
  (void)done;
}

ScopedLayout::ScopedLayout(const std::string& layout) {
  const auto query = run_command({"setxkbmap", "-query"});
  if (query.status != 0) return;
  restore_ = {"setxkbmap"};
  std::istringstream lines(query.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (key == "layout" || key == "variant" || key == "model" || key == "rules") {
      restore_.push_back("-" + key);
      restore_.push_back(value);
    } else if (key == "options") {
      // setxkbmap adds options to those already set, so the empty one clears the list first.
      restore_.push_back("-option");
      restore_.push_back("");
      restore_.push_back("-option");
      restore_.push_back(value);
    }
  }
  ok_ = run_command({"setxkbmap", layout}).status == 0;
}

ScopedLayout::~ScopedLayout() {
  // A lone program name means that no setting was read, so there is nothing to restore.
  if (restore_.size() > 1) run_command(restore_);
}

TargetWindow::TargetWindow(std::vector<std::string> extra_args) {
  dir_ = std::filesystem::temp_directory_path() /
         ("quillor-target-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir_);
  report_ = dir_ / "report.json";
  std::vector<std::string> argv{QUILLOR_TARGET_WINDOW, "--report", report_.string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
}

TargetWindow::~TargetWindow() {
  // A failed start leaves -1, and kill with -1 would signal every process it may reach. Waiting
  // before the removal ensures that the window no longer writes into the directory.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Gives null for a missing or half-written file, so pollers simply try again.
nlohmann::json TargetWindow::report() const {
  std::ifstream in(report_);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

// No report and an empty field both give "", so wait for focus before expecting empty text.
std::string TargetWindow::text() const {
  auto r = report();
  return r.is_object() ? r.value("text", "") : "";
}

bool TargetWindow::wait_focused() {
  return poll_until([&] {
    auto r = report();
    return r.is_object() && r.value("focused", false);
  });
}

bool TargetWindow::wait_text(const std::string& expected) {
  return poll_until([&] { return text() == expected; });
}

}  // namespace quillor::testing

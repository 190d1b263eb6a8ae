#include "host/process_restart.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

#include "runtime/files.hpp"

namespace quillor::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the web engine's helpers get to end on their own before they are killed.
constexpr auto kHelperGrace = 3s;

struct Child {
  pid_t pid = 0;
  bool zombie = false;
};

// This process's children, from /proc (their parent pid and state).
std::vector<Child> children() {
  std::vector<Child> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Gone meanwhile, or not ours to read: not a child to wait for.
    auto stat = read_file(entry.path() / "stat");
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 1));
    char state = 0;
    long parent = 0;
    if (!(rest >> state >> parent) || parent != self) continue;
    out.push_back({static_cast<pid_t>(std::stol(name)), state == 'Z'});
  }
  return out;
}

// The web engine's helper processes (web content, network, GPU) that this process started.
bool is_engine_helper(pid_t pid) {
  std::error_code ec;
  const auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  return !ec && exe.filename().string().rfind("WebKit", 0) == 0;
}

// Ends the engine's helpers and reaps every child that has ended; other children (none are
// expected) are left running.
void end_engine_helpers() {
  std::vector<pid_t> waiting;
  for (const auto& child : children()) {
    if (child.zombie) {
      (void)::waitpid(child.pid, nullptr, WNOHANG);
    } else if (is_engine_helper(child.pid)) {
      ::kill(child.pid, SIGTERM);
      waiting.push_back(child.pid);
    }
  }
  const auto until = std::chrono::steady_clock::now() + kHelperGrace;
  while (!waiting.empty() && std::chrono::steady_clock::now() < until) {
    std::erase_if(waiting, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    if (!waiting.empty()) std::this_thread::sleep_for(10ms);
  }
  for (pid_t pid : waiting) {
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
  }
}

// Libraries open descriptors without close-on-exec; every one past the standard streams gets it.
void close_on_exec_beyond_std_streams() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) fds.push_back(std::stoi(name));
  }
  for (int fd : fds) {
    if (fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

Result<void> restart_process(const fs::path& program, const std::vector<std::string>& args) {
  end_engine_helpers();
  close_on_exec_beyond_std_streams();
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return Err(fmt::format("{}: {}", program.string(), std::strerror(errno)));
}

}  // namespace quillor::host

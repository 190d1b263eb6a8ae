#pragma once
// One running instance per user. The instance is elected by an exclusive lock on a file in a
// private (0700) folder of the user's runtime directory; the holder listens on a Unix socket in
// the same folder. A later launch hands its arguments and working directory over that socket
// and exits with status 0. The listener accepts only peers of its own user id.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/plugins/instance_message.hpp"
#include "runtime/result.hpp"

namespace quillor::host {

// The listening side. The callback runs on the listener's own thread.
class InstanceListener {
 public:
  using Callback = std::function<void(InstanceMessage)>;
  // Binds `path` (a stale socket of a dead instance is replaced). Fails with "in use" when a
  // live instance answers there. The elected instance calls it while it holds the lock.
  static Result<std::unique_ptr<InstanceListener>> bind(const std::filesystem::path& path,
                                                        Callback callback);
  ~InstanceListener();
  const std::filesystem::path& path() const { return path_; }

 private:
  InstanceListener(std::filesystem::path path, int fd, Callback callback);
  void serve();
  std::filesystem::path path_;
  int fd_;
  int wake_[2] = {-1, -1};
  Callback callback_;
  std::thread thread_;
};

// The exclusive lock that makes a process the running instance; released when the holder ends,
// however it ends.
class InstanceLock {
 public:
  // None when another process holds it.
  static Result<std::optional<InstanceLock>> try_acquire(const std::filesystem::path& file);
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Hands the message to a running instance. True when one took it; false when none listens.
// A message too large for the listener is cut to what fits first (see fit_for_hand_over).
Result<bool> forward_to_running_instance(const std::filesystem::path& path,
                                         const InstanceMessage& message);

// Creates `dir` 0700 when missing, tightens it when it exists; refuses a folder that is a link
// or belongs to another user.
Result<void> ensure_private_directory(const std::filesystem::path& dir);

// Makes this launch the instance (the lock is answered) or hands `mine` to the running one
// (none is answered), trying for `patience` while the running instance gets ready to listen.
Result<std::optional<InstanceLock>> claim_or_hand_over(
    const std::filesystem::path& dir, const InstanceMessage& mine,
    std::chrono::milliseconds patience = std::chrono::milliseconds(5000));

// The instance's private folder in the user's runtime directory, and its socket and lock file.
std::filesystem::path instance_directory(const std::string& identifier);
std::filesystem::path instance_socket_path(const std::string& identifier);
std::filesystem::path instance_lock_path(const std::string& identifier);

class SingleInstancePlugin : public Plugin {
 public:
  using Callback = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
  explicit SingleInstancePlugin(Callback on_second_instance);
  std::string_view name() const override { return "single-instance"; }
  Result<void> initialize(App& app) override;
  void shutdown() override;

 private:
  Callback callback_;
  std::optional<InstanceLock> lock_;
  std::unique_ptr<InstanceListener> listener_;
};

}  // namespace quillor::host

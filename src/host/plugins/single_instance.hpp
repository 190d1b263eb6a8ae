#pragma once
// One running instance per configuration folder, since that folder holds all of its state. The
// instance is elected by an exclusive lock on a file in that folder; the holder listens on a Unix
// socket in a private (0700) folder of the user's runtime directory and names that socket in the
// lock file, so a later launch finds it even when its own runtime directory differs (or it has
// none). A later launch hands its arguments and working directory over that socket and exits
// with status 0. The listener accepts only peers of its own user id.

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
  // Names the holder's socket in the lock file, replacing what an earlier holder left there.
  Result<void> publish(const std::filesystem::path& socket);
  // The socket named in a lock file; none while its holder has named none yet.
  static Result<std::optional<std::filesystem::path>> published(const std::filesystem::path& file);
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

// Creates `dir` 0700 when missing (and its missing parents as usual), tightens it when it exists;
// refuses a folder that is a link or belongs to another user.
Result<void> ensure_private_directory(const std::filesystem::path& dir);

// Makes this launch the instance (the lock is answered) or hands `mine` to the socket the
// running one published (none is answered), trying for `patience` while the running instance
// gets ready to listen. The lock file's folder is created private when missing.
Result<std::optional<InstanceLock>> claim_or_hand_over(
    const std::filesystem::path& lock_file, const InstanceMessage& mine,
    std::chrono::milliseconds patience = std::chrono::milliseconds(5000));

// Where launches meet: the lock file that elects the instance and the socket it listens on.
struct InstancePlaces {
  std::filesystem::path lock_file;
  std::filesystem::path socket;
};
// The lock in `config_dir`, the socket in `runtime_dir`'s folder for the application, named
// after the configuration folder so that instances of distinct folders never meet. Without a
// configuration folder the lock sits beside the socket.
InstancePlaces instance_places(const std::string& identifier,
                               const std::optional<std::filesystem::path>& config_dir,
                               const std::filesystem::path& runtime_dir);

// A running instance: it holds the lock and listens on the socket it published.
struct ElectedInstance {
  // Members go in reverse order: the listener before the lock, so a launch that wins the lock
  // next binds anew.
  InstanceLock lock;
  std::unique_ptr<InstanceListener> listener;
};
// Makes this launch the instance, taking later launches through `callback`, or hands `mine` to
// the running one (none is answered).
Result<std::optional<ElectedInstance>> elect_instance(
    const InstancePlaces& places, const InstanceMessage& mine, InstanceListener::Callback callback,
    std::chrono::milliseconds patience = std::chrono::milliseconds(5000));

class SingleInstancePlugin : public Plugin {
 public:
  using Callback = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
  using ConfigDir = std::function<Result<std::filesystem::path>()>;
  // `config_dir` names the folder the instance keeps its state in.
  SingleInstancePlugin(Callback on_second_instance, ConfigDir config_dir);
  std::string_view name() const override { return "single-instance"; }
  Result<void> initialize(App& app) override;
  void shutdown() override;

 private:
  Callback callback_;
  ConfigDir config_dir_;
  std::optional<ElectedInstance> instance_;
};

}  // namespace quillor::host

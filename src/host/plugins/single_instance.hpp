#pragma once
// One running instance per user: the first process listens on a Unix socket in
// $XDG_RUNTIME_DIR; a later launch hands its arguments and working directory over that socket
// and exits with status 0. The listener accepts only peers of its own user id.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "runtime/result.hpp"

namespace quillor::host {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// The listening side. The callback runs on the listener's own thread.
class InstanceListener {
 public:
  using Callback = std::function<void(InstanceMessage)>;
  // Binds `path` (a stale socket of a dead instance is replaced). Fails with "in use" when a
  // live instance answers there.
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

// Hands the message to a running instance. True when one took it; false when none listens.
Result<bool> forward_to_running_instance(const std::filesystem::path& path,
                                         const InstanceMessage& message);

// The socket of `identifier` in the user's runtime directory.
std::filesystem::path instance_socket_path(const std::string& identifier);

class SingleInstancePlugin : public Plugin {
 public:
  using Callback = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
  explicit SingleInstancePlugin(Callback on_second_instance);
  std::string_view name() const override { return "single-instance"; }
  Result<void> initialize(App& app) override;
  void shutdown() override;

 private:
  Callback callback_;
  std::unique_ptr<InstanceListener> listener_;
};

}  // namespace quillor::host

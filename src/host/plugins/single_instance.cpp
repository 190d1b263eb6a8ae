#include "host/plugins/single_instance.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/plugins/deep_link.hpp"
#include "runtime/log.hpp"
#include "runtime/thread.hpp"

namespace quillor::host {
namespace {

constexpr std::string_view kTarget = "quillor::host::single_instance";
constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr int kIoTimeoutMs = 2000;

std::string os_error() { return std::strerror(errno); }

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return Err(fmt::format("socket path too long: {}", text));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool wait_fd(int fd, short events) {
  pollfd pfd{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&pfd, 1, kIoTimeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && (pfd.revents & events);
  }
}

bool write_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (!wait_fd(fd, POLLOUT)) return false;
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, std::string& out, std::size_t n) {
  out.clear();
  char buf[4096];
  while (out.size() < n) {
    if (!wait_fd(fd, POLLIN)) return false;
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  return out + body;
}

std::optional<std::string> read_frame(int fd) {
  std::string head;
  if (!read_exact(fd, head, 4)) return std::nullopt;
  const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(head[0])) << 24) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(head[1])) << 16) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(head[2])) << 8) |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(head[3]));
  if (n > kMaxMessage) return std::nullopt;
  std::string body;
  if (!read_exact(fd, body, n)) return std::nullopt;
  return body;
}

std::optional<InstanceMessage> decode(const std::string& body) {
  auto parsed = parse_json_strict(body);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const auto& v = parsed->value;
  if (!v.contains("args") || !v["args"].is_array() || !v.contains("cwd") || !v["cwd"].is_string())
    return std::nullopt;
  InstanceMessage m;
  for (const auto& a : v["args"]) {
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  m.cwd = v["cwd"].get<std::string>();
  return m;
}

}  // namespace

std::filesystem::path instance_socket_path(const std::string& identifier) {
  return std::filesystem::path(g_get_user_runtime_dir()) / (identifier + ".instance");
}

Result<bool> forward_to_running_instance(const std::filesystem::path& path,
                                         const InstanceMessage& message) {
  auto addr = address_of(path);
  if (!addr) return Err(std::move(addr).error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(fmt::format("socket: {}", os_error()));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == ENOENT || err == ECONNREFUSED) return false;
    return Err(fmt::format("connecting to {}: {}", path.string(), std::strerror(err)));
  }
  OrderedJson body;
  body["args"] = message.args;
  body["cwd"] = message.cwd;
  const bool sent = write_all(fd, frame(body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)));
  std::string ack;
  const bool acked = sent && read_exact(fd, ack, 2) && ack == "ok";
  ::close(fd);
  if (!acked) return Err("the running instance did not take the launch");
  return true;
}

Result<std::unique_ptr<InstanceListener>> InstanceListener::bind(const std::filesystem::path& path,
                                                                 Callback callback) {
  auto addr = address_of(path);
  if (!addr) return Err(std::move(addr).error());
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(fmt::format("socket: {}", os_error()));
    // Only this user may connect; the peer check below holds even where the folder is shared.
    const mode_t old_mask = ::umask(0177);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    const int err = errno;
    ::umask(old_mask);
    if (rc == 0) {
      if (::listen(fd, 16) != 0) {
        ::close(fd);
        return Err(fmt::format("listening on {}: {}", path.string(), os_error()));
      }
      return std::unique_ptr<InstanceListener>(new InstanceListener(path, fd, std::move(callback)));
    }
    ::close(fd);
    if (err != EADDRINUSE) return Err(fmt::format("binding {}: {}", path.string(), std::strerror(err)));
    // Someone holds the name: a live instance answers, a stale socket does not.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 &&
                      ::connect(probe, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) return Err(fmt::format("{} is in use by a running instance", path.string()));
    ::unlink(path.c_str());
  }
  return Err(fmt::format("binding {}: the address stays in use", path.string()));
}

InstanceListener::InstanceListener(std::filesystem::path path, int fd, Callback callback)
    : path_(std::move(path)), fd_(fd), callback_(std::move(callback)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] {
    set_current_thread_name("single-instance");
    serve();
  });
}

InstanceListener::~InstanceListener() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void InstanceListener::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int rc = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                           cred.uid == ::geteuid();
    if (!same_user) {
      log::warn(kTarget, "refused a launch hand-over from another user (uid {})", cred.uid);
      ::close(client);
      continue;
    }
    auto body = read_frame(client);
    auto message = body ? decode(*body) : std::nullopt;
    if (message) write_all(client, "ok");
    ::close(client);
    if (!message) {
      log::debug(kTarget, "ignored a malformed launch hand-over");
      continue;
    }
    run_guarded([&] { callback_(std::move(*message)); });
  }
}

SingleInstancePlugin::SingleInstancePlugin(Callback on_second_instance)
    : callback_(std::move(on_second_instance)) {}

Result<void> SingleInstancePlugin::initialize(App& app) {
  const auto path = instance_socket_path(app.identifier());
  InstanceMessage mine;
  mine.args = app.args();
  std::error_code ec;
  mine.cwd = std::filesystem::current_path(ec).string();
  auto forwarded = forward_to_running_instance(path, mine);
  if (forwarded && *forwarded) {
    // The running instance has the launch now; this process has nothing left to do.
    std::fflush(stdout);
    std::_Exit(0);
  }
  App handle = app;
  auto listener = InstanceListener::bind(path, [this, handle](InstanceMessage message) mutable {
    if (auto links = handle.plugin<DeepLinkPlugin>()) links->handle_arguments(message.args);
    if (callback_) callback_(handle, std::move(message.args), std::move(message.cwd));
  });
  if (!listener) {
    // Another instance won the race for the socket: hand the launch to it instead.
    auto retry = forward_to_running_instance(path, mine);
    if (retry && *retry) {
      std::fflush(stdout);
      std::_Exit(0);
    }
    return Err(std::move(listener).error());
  }
  listener_ = std::move(*listener);
  return Ok();
}

void SingleInstancePlugin::shutdown() { listener_.reset(); }

}  // namespace quillor::host

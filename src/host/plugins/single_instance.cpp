#include "host/plugins/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "host/plugins/deep_link.hpp"
#include "runtime/files.hpp"
#include "runtime/log.hpp"
#include "runtime/thread.hpp"

namespace quillor::host {
namespace {

constexpr std::string_view kTarget = "quillor::host::single_instance";
// One connection's whole exchange, so a slow or silent client stalls hand-overs only this long.
constexpr std::chrono::milliseconds kConnectionDeadline{2000};
constexpr std::chrono::milliseconds kHandOverRetry{50};

// A later launch waits this long for the instance's answer: longer than the instance gives any
// one connection, so one slow client ahead of it cannot make the hand-over fail.
constexpr std::chrono::milliseconds kAnswerDeadline{5000};
constexpr std::string_view kLockName = "instance.lock";
// More than any socket path can hold.
constexpr std::size_t kMaxPublished = 4096;

using Clock = std::chrono::steady_clock;

// Call this straight after the failing call, before anything else can change errno.
std::string os_error() {
  return std::strerror(errno);
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path needs room for its terminating zero, so with Linux's 108-byte field the longest
  // accepted path has 107 bytes.
  if (text.size() >= sizeof addr.sun_path)
    return Err(fmt::format("socket path too long: {}", text));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool wait_fd(int fd, short events, Clock::time_point deadline) {
  pollfd pfd{fd, events, 0};
  for (;;) {
    // The time left is worked out anew on each turn, so repeated signals cannot extend the wait.
    // Less than a full millisecond rounds down to zero and counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && (pfd.revents & events);
  }
}

bool write_all(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    // A send may take just part of the data, hence the running offset. MSG_NOSIGNAL turns a
    // vanished peer into an error return; otherwise SIGPIPE could end the process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, std::string& out, std::size_t n, Clock::time_point deadline) {
  out.clear();
  char buf[4096];
  while (out.size() < n) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    // The request is capped at what is still missing, so bytes beyond n stay in the socket. For
    // 5000 bytes, at most 4096 are asked for first and the rest afterwards.
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

std::string frame(const std::string& body) {
  // The length is sent with its highest byte first: a body of 300 bytes gets the prefix 00 00 01
  // 2C.
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  return out + body;
}

std::optional<std::string> read_frame(int fd, Clock::time_point deadline) {
  std::string head;
  if (!read_exact(fd, head, 4, deadline)) return std::nullopt;
  // Each byte goes through unsigned char first, because a signed char of 0x80 or more would spread
  // ones into the higher bits of the length.
  const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(head[0])) << 24) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(head[1])) << 16) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(head[2])) << 8) |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(head[3]));
  // The length is checked before the body is read, so a false prefix cannot make this side collect
  // gigabytes. A body of exactly the limit is accepted.
  if (n > kMaxInstanceMessage) return std::nullopt;
  std::string body;
  if (!read_exact(fd, body, n, deadline)) return std::nullopt;
  return body;
}

// Connects to the socket; none when no instance listens there.
Result<std::optional<int>> connect_to(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return Err(std::move(addr).error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(fmt::format("socket: {}", os_error()));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // The error is saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    // There is either no socket file, or a leftover one that nobody listens on. Both give an empty
    // result, which callers treat differently from an error.
    if (err == ENOENT || err == ECONNREFUSED) return std::optional<int>();
    return Err(fmt::format("connecting to {}: {}", path.string(), std::strerror(err)));
  }
  return std::optional<int>(fd);
}

[[noreturn]] void hand_over_done() {
  // The running instance has the launch now; this process has nothing left to do.
  std::fflush(stdout);
  // _Exit skips destructors and exit handlers and need not flush streams, which is why stdout is
  // flushed by hand just before.
  std::_Exit(0);
}

}  // namespace

Result<void> ensure_private_directory(const std::filesystem::path& dir) {
  if (dir.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Err(fmt::format("creating {}: {}", dir.parent_path().string(), ec.message()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Err(fmt::format("creating {}: {}", dir.string(), os_error()));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("opening {}: {}", dir.string(), os_error()));
  struct stat st {};
  Result<void> outcome = Ok();
  if (::fstat(fd, &st) != 0) {
    outcome = Err(fmt::format("reading {}: {}", dir.string(), os_error()));
  } else if (st.st_uid != ::geteuid()) {
    outcome = Err(fmt::format("{} belongs to another user", dir.string()));
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    outcome = Err(fmt::format("making {} private: {}", dir.string(), os_error()));
  }
  ::close(fd);
  return outcome;
}

InstancePlaces instance_places(const std::string& identifier,
                               const std::optional<std::filesystem::path>& config_dir,
                               const std::filesystem::path& runtime_dir) {
  const auto folder = runtime_dir / identifier;
  if (!config_dir) return {folder / kLockName, folder / "instance.sock"};
  // FNV-1a: a short stable name for the folder's path.
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : config_dir->lexically_normal().string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return {*config_dir / kLockName, folder / fmt::format("instance-{:016x}.sock", hash)};
}

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const std::filesystem::path& file) {
  // The file's existence means nothing; the flock on its descriptor does, and the kernel drops
  // that even after a crash. O_CLOEXEC keeps programs started from here from inheriting the
  // descriptor and holding the lock on.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(fmt::format("opening {}: {}", file.string(), os_error()));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<InstanceLock>(InstanceLock(fd));
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    // A lock held elsewhere is a normal outcome and gives an empty optional, not an error.
    if (err == EWOULDBLOCK) return std::optional<InstanceLock>();
    return Err(fmt::format("locking {}: {}", file.string(), std::strerror(err)));
  }
}

Result<void> InstanceLock::publish(const std::filesystem::path& socket) {
  const std::string text = socket.string();
  if (::ftruncate(fd_, 0) != 0) return Err(fmt::format("naming the socket: {}", os_error()));
  const ssize_t n = ::pwrite(fd_, text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size()))
    return Err(fmt::format("naming the socket: {}", n < 0 ? os_error() : "short write"));
  return Ok();
}

Result<std::optional<std::filesystem::path>> InstanceLock::published(
    const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("opening {}: {}", file.string(), os_error()));
  std::string text(kMaxPublished, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  const int err = errno;
  ::close(fd);
  if (n < 0) return Err(fmt::format("reading {}: {}", file.string(), std::strerror(err)));
  text.resize(static_cast<std::size_t>(n));
  // Empty while the holder gets ready; a partial name is no absolute path or fails to connect.
  if (text.empty() || text.front() != '/') return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(text);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Assigning over a held lock releases it first. The source is left with -1, so its destructor
    // closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

// True means the instance confirmed the message, false that nobody listens, and an error that the
// exchange failed. Callers can try again after the last two.
Result<bool> forward_to_running_instance(const std::filesystem::path& path,
                                         const InstanceMessage& message) {
  auto connected = connect_to(path);
  if (!connected) return Err(std::move(connected).error());
  if (!*connected) return false;
  const int fd = **connected;
  std::string body = encode_instance_message(message);
  if (body.size() > kMaxInstanceMessage) {
    std::size_t dropped = 0;
    body = encode_instance_message(fit_for_hand_over(message, kMaxInstanceMessage, &dropped));
    log::warn(kTarget, "{} launch arguments were too large to hand over and were left out",
              dropped);
  }
  // Sending and waiting for the answer share this one deadline.
  const auto deadline = Clock::now() + kAnswerDeadline;
  const bool sent = write_all(fd, frame(body), deadline);
  std::string ack;
  const bool acked = sent && read_exact(fd, ack, 2, deadline) && ack == "ok";
  ::close(fd);
  if (!acked) return Err("the running instance did not take the launch");
  return true;
}

Result<std::unique_ptr<InstanceListener>> InstanceListener::bind(const std::filesystem::path& path,
                                                                 Callback callback) {
  auto addr = address_of(path);
  if (!addr) return Err(std::move(addr).error());
  // The second attempt is for the case where the first one found a stale socket file and removed
  // it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(fmt::format("socket: {}", os_error()));
    // The folder is private; the socket's own mode and the peer check below hold even where
    // it is not.
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    const int err = errno;
    if (rc == 0) {
      if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        // The text is taken before close and unlink, which may change errno.
        const std::string why = os_error();
        ::close(fd);
        ::unlink(path.c_str());
        return Err(fmt::format("listening on {}: {}", path.string(), why));
      }
      return std::unique_ptr<InstanceListener>(new InstanceListener(path, fd, std::move(callback)));
    }
    ::close(fd);
    if (err != EADDRINUSE)
      return Err(fmt::format("binding {}: {}", path.string(), std::strerror(err)));
    // Someone holds the name: a live instance answers, a stale socket does not.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The probe connects and hangs up without sending, which a live listener treats as a malformed
    // message and ignores.
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&*addr),
                                              sizeof *addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) return Err(fmt::format("{} is in use by a running instance", path.string()));
    ::unlink(path.c_str());
  }
  return Err(fmt::format("binding {}: the address stays in use", path.string()));
}

InstanceListener::InstanceListener(std::filesystem::path path, int fd, Callback callback)
    : path_(std::move(path)), fd_(fd), callback_(std::move(callback)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // The thread starts last, because serve uses the descriptors set above it.
  thread_ = std::thread([this] {
    set_current_thread_name("single-instance");
    serve();
  });
}

InstanceListener::~InstanceListener() {
  // The byte makes the endless poll in serve return, and serve then leaves its loop.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // The descriptors may be closed just after the join; otherwise the thread could poll or accept
  // on a number already reused for something else. A thread cannot join itself, so the callback
  // must not destroy the listener.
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
    // The wake pipe is looked at before the socket, so a stop request wins over a connection that
    // is waiting.
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the client cannot claim another user's id.
    const bool same_user =
        ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
    if (!same_user) {
      log::warn(kTarget, "refused a launch hand-over from another user (uid {})", cred.uid);
      ::close(client);
      continue;
    }
    const auto deadline = Clock::now() + kConnectionDeadline;
    auto body = read_frame(client, deadline);
    auto message = body ? decode_instance_message(*body) : std::nullopt;
    // The answer goes out before the callback, so the sender does not wait for the application's
    // work: "ok" means understood, not handled. A refused message gets no bytes, and the sender
    // sees the closed connection as a failure.
    if (message) write_all(client, "ok", deadline);
    ::close(client);
    if (!message) {
      log::debug(kTarget, "ignored a malformed launch hand-over");
      continue;
    }
    run_guarded([&] { callback_(std::move(*message)); });
  }
}

SingleInstancePlugin::SingleInstancePlugin(Callback on_second_instance, ConfigDir config_dir)
    : callback_(std::move(on_second_instance)), config_dir_(std::move(config_dir)) {}

Result<std::optional<InstanceLock>> claim_or_hand_over(const std::filesystem::path& lock_file,
                                                       const InstanceMessage& mine,
                                                       std::chrono::milliseconds patience) {
  if (auto made = make_private_directory(lock_file.parent_path()); !made)
    return Err(std::move(made).error().context(
        fmt::format("preparing {}", lock_file.parent_path().string())));
  auto lock = InstanceLock::try_acquire(lock_file);
  if (!lock) return Err(std::move(lock).error());
  if (*lock) return std::move(*lock);
  // Another process is the instance; it may still be getting ready to listen. Only the lock
  // holder ever binds or removes its socket, so waiting here cannot start a second instance.
  const auto give_up = Clock::now() + patience;
  for (;;) {
    Result<bool> forwarded = false;
    auto socket = InstanceLock::published(lock_file);
    if (!socket)
      forwarded = Err(std::move(socket).error());
    else if (*socket)
      forwarded = forward_to_running_instance(**socket, mine);
    if (forwarded && *forwarded) return std::optional<InstanceLock>();
    if (Clock::now() >= give_up) {
      if (!forwarded) return Err(std::move(forwarded).error());
      return Err("the running instance does not take launches");
    }
    std::this_thread::sleep_for(kHandOverRetry);
  }
}

Result<std::optional<ElectedInstance>> elect_instance(const InstancePlaces& places,
                                                      const InstanceMessage& mine,
                                                      InstanceListener::Callback callback,
                                                      std::chrono::milliseconds patience) {
  auto claimed = claim_or_hand_over(places.lock_file, mine, patience);
  if (!claimed) return Err(std::move(claimed).error());
  if (!*claimed) return std::optional<ElectedInstance>();
  if (auto made = ensure_private_directory(places.socket.parent_path()); !made)
    return Err(std::move(made).error());
  auto listener = InstanceListener::bind(places.socket, std::move(callback));
  if (!listener) return Err(std::move(listener).error());
  if (auto named = (*claimed)->publish(places.socket); !named) return Err(std::move(named).error());
  return std::optional<ElectedInstance>(
      ElectedInstance{std::move(**claimed), std::move(*listener)});
}

Result<void> SingleInstancePlugin::initialize(App& app) {
  InstanceMessage mine;
  mine.args = app.args();
  std::error_code ec;
  mine.cwd = std::filesystem::current_path(ec).string();
  std::optional<std::filesystem::path> config_dir;
  if (config_dir_) {
    // Without it the lock sits beside the socket: launches still meet, only per user.
    if (auto dir = config_dir_())
      config_dir = std::move(*dir);
    else
      log::warn(kTarget, "no configuration folder for the instance lock: {}", dir.error().chain());
  }
  const auto places = instance_places(app.identifier(), config_dir, g_get_user_runtime_dir());
  App handle = app;
  auto elected = elect_instance(places, mine, [this, handle](InstanceMessage message) mutable {
    if (auto links = handle.plugin<DeepLinkPlugin>()) links->handle_arguments(message.args);
    if (callback_) callback_(handle, std::move(message.args), std::move(message.cwd));
  });
  if (!elected) return Err(std::move(elected).error());
  if (!*elected) hand_over_done();
  instance_ = std::move(*elected);
  return Ok();
}

void SingleInstancePlugin::shutdown() {
  instance_.reset();
}

}  // namespace quillor::host

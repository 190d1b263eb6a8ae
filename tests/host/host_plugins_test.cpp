// Host plug-ins without a display: desktop entries, deep-link arguments, the single-instance
// hand-over, minisign verification and version order.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/plugins/deep_link.hpp"
#include "host/plugins/desktop_entry.hpp"
#include "host/plugins/minisign.hpp"
#include "host/plugins/single_instance.hpp"
#include "host/plugins/updater.hpp"

namespace quillor::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process id keeps parallel runs apart. Tests of one fixture share a name, so whatever an
// earlier one left is removed first and each starts with an empty folder.
fs::path temp_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("quillor-host-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Gives an empty string for a file that cannot be opened, so a missing file shows up in the
// comparison that follows.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// Polls until `done` holds, for at most five seconds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    // The condition is tried before the clock is looked at, so one that already holds passes
    // without any delay.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(DesktopEntry, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  struct Row {
    const char* name;
    const char* arg;
    const char* exec;
  };
  // Two layers of escaping add up. Inside quotes a dollar, quote or backslash gets a backslash,
  // and the desktop file's string rules then double every backslash: $ ends up behind two, and a
  // single backslash becomes four. A percent sign is doubled but needs no quotes.
  const std::vector<Row> rows = {
      {"plain", "/usr/bin/quillor-dictate", "/usr/bin/quillor-dictate"},
      {"flag", "--hidden", "--hidden"},
      {"space", "/opt/My Apps/quillor", "\"/opt/My Apps/quillor\""},
      {"dollar and quote", "/x/$HOME\"y", "\"/x/\\\\$HOME\\\\\"y\""},
      {"backslash", "/x\\y", "\"/x\\\\\\\\y\""},
      {"percent", "/x/100%", "/x/100%%"},
      {"empty", "", "\"\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(quote_exec_argument(row.arg), row.exec);
  }
  EXPECT_EQ(exec_line({"/opt/My Apps/q", "--hidden"}), "\"/opt/My Apps/q\" --hidden");
}

TEST(DesktopEntry, AtomicWriteReplacesWholeFiles) {
  const auto dir = temp_dir("atomic");
  const auto file = dir / "sub" / "entry.desktop";
  // The folder "sub" does not exist yet, so the first write must create it; the second must
  // replace the file's content.
  ASSERT_TRUE(write_desktop_entry(file, "one").ok());
  ASSERT_TRUE(write_desktop_entry(file, "two").ok());
  EXPECT_EQ(read_file(file), "two");
  std::size_t count = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "sub")) ++count;
  EXPECT_EQ(count, 1u) << "no temporary file is left behind";
}

TEST(DeepLinks, OnlyUrlsOfOurSchemesCount) {
  const std::vector<std::string> schemes{"quillor-dictate"};
  // Five arguments, one link: a path, a flag and a foreign scheme do not count, and neither does
  // our scheme without "//" after the colon.
  EXPECT_EQ(DeepLinkPlugin::links_in({"/usr/bin/q", "--hidden", "quillor-dictate://open?x=1",
                                      "https://example.org/", "quillor-dictate:"},
                                     schemes),
            std::vector<std::string>{"quillor-dictate://open?x=1"});
  EXPECT_TRUE(DeepLinkPlugin::links_in({"QUILLOR-DICTATE://open"}, schemes).size() == 1)
      << "schemes are case-insensitive";
  // The scheme must match as a whole, not just as a prefix.
  EXPECT_TRUE(DeepLinkPlugin::links_in({"quillor-dictatex://open"}, schemes).empty());
}

class SingleInstance : public ::testing::Test {
 protected:
  // The folder exists but the socket does not. Tests copy this path into sun_path, which holds 108
  // bytes on Linux, so names here must stay short.
  void SetUp() override { path_ = temp_dir("instance") / "app.instance"; }
  fs::path path_;
};

TEST_F(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  std::mutex mutex;
  std::vector<InstanceMessage> got;
  auto listener = InstanceListener::bind(path_, [&](InstanceMessage m) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(m));
  });
  ASSERT_TRUE(listener.ok()) << listener.error().chain();
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::others_all, fs::perms::none);

  InstanceMessage launch{{"/usr/bin/quillor-dictate", "--hidden", "quillor-dictate://x", "å"}, "/tmp"};
  auto forwarded = forward_to_running_instance(path_, launch);
  ASSERT_TRUE(forwarded.ok()) << forwarded.error().chain();
  EXPECT_TRUE(*forwarded);
  // The sender may get its answer before the callback has run, so the arrival is awaited.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !got.empty();
  }));
  // Declared after the listener and thus released before it is torn down, so a callback waiting
  // for the mutex could still finish.
  std::lock_guard lock(mutex);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, launch.args);
  EXPECT_EQ(got[0].cwd, "/tmp");
}

TEST_F(SingleInstance, NoListenerAndStaleSocketsMeanFirstInstance) {
  // Success with the value false means that nobody is running; an error would mean that the
  // attempt itself failed.
  auto none = forward_to_running_instance(path_, {{"a"}, "/"});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  // A socket left by a crashed instance: bound, never listened on.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    // Closing the descriptor leaves the socket file in place. A later connect finds the path but
    // is refused, just as after a crash.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto stale = forward_to_running_instance(path_, {{"a"}, "/"});
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(*stale);
  auto listener = InstanceListener::bind(path_, [](InstanceMessage) {});
  ASSERT_TRUE(listener.ok()) << "a stale socket is replaced";

  // The first listener is still in scope, so this path is in use and must not be taken over like
  // the stale one.
  auto second = InstanceListener::bind(path_, [](InstanceMessage) {});
  EXPECT_FALSE(second.ok()) << "a live instance keeps its socket";
}

TEST_F(SingleInstance, PeersOfAnotherUserAndMalformedMessagesAreIgnored) {
  std::atomic<int> calls{0};
  auto listener = InstanceListener::bind(path_, [&](InstanceMessage) { ++calls; });
  ASSERT_TRUE(listener.ok());

  // Garbage from our own user: not acknowledged, callback not run.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Four length bytes and the five letters they announce: the frame is complete and only its
    // content is wrong. The array's terminating zero is left out of the send.
    const char junk[] = "\x00\x00\x00\x05hello";
    ASSERT_EQ(::send(fd, junk, sizeof junk - 1, 0), static_cast<ssize_t>(sizeof junk - 1));
    char buf[4];
    // Zero means the connection was closed and a negative value an error; both show that no
    // acknowledgement came.
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }

  // Only root can change to another user, so this part is skipped in ordinary runs.
  if (::geteuid() == 0) {
    // Another user reaching the socket (the folder opened up): refused by the peer check.
    fs::permissions(path_, fs::perms::all);
    // Without access to the folder and the socket, file permissions would stop the child before
    // the peer check had anything to decide.
    fs::permissions(path_.parent_path(), fs::perms::all);
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first, since after giving up root the process could no longer change it.
      // Code 3 keeps a failed switch apart from a hand-over that was taken, which is 1.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      auto r = forward_to_running_instance(path_, {{"intruder"}, "/"});
      ::_exit(r.ok() && *r ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the hand-over of another user must not be taken";
  }
  // Comes last to show that the listener still serves its own user after the rejected attempts.
  auto ok = forward_to_running_instance(path_, {{"me"}, "/"});
  ASSERT_TRUE(ok.ok() && *ok);
  ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
  EXPECT_EQ(calls.load(), 1) << "only our own well-formed hand-over reached the callback";
}

// A bound socket that is not listening yet: what an instance looks like between its bind and its
// listen.
int bind_without_listening(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and closes it. The socket file outlives the close.
  return fd;
}

class InstanceElection : public ::testing::Test {
 protected:
  // Only the parent folder exists here, so the code under test has to create "app" itself.
  void SetUp() override { dir_ = temp_dir("election") / "app"; }
  fs::path dir_;
};

TEST_F(InstanceElection, OnlyTheLockHolderIsTheInstanceAndTheLockEndsWithIt) {
  // The result has three forms: a value means this launch is the instance and holds the lock,
  // success without a value means the launch was handed over, and an error means neither happened
  // in the given time.
  auto first = claim_or_hand_over(dir_, {{"a"}, "/"}, 200ms);
  ASSERT_TRUE(first.ok()) << first.error().chain();
  ASSERT_TRUE(first->has_value()) << "the first launch is the instance";
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);

  // Held: a second claim is no instance, and with nobody listening it says so.
  auto second = claim_or_hand_over(dir_, {{"b"}, "/"}, 200ms);
  EXPECT_FALSE(second.ok()) << "no second instance while the lock is held";

  // Dropping the claim releases the lock, so the next launch can become the instance.
  first->reset();
  auto third = claim_or_hand_over(dir_, {{"c"}, "/"}, 200ms);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->has_value()) << "the lock is free once its holder is gone";

  // A holder that dies without cleaning up frees it too.
  third->reset();
  const pid_t child = ::fork();
  if (child == 0) {
    // The child leaves through _exit, which runs no destructors, so only the end of the process
    // can free the lock.
    auto held = InstanceLock::try_acquire(dir_ / "instance.lock");
    ::_exit(held.ok() && held->has_value() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Confirms that the child really held the lock; otherwise getting it afterwards would prove
  // nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto after_death = InstanceLock::try_acquire(dir_ / "instance.lock");
  ASSERT_TRUE(after_death.ok());
  EXPECT_TRUE(after_death->has_value());
}

TEST_F(InstanceElection, ALaunchNeverRemovesTheSocketOfAnInstanceThatIsNotListeningYet) {
  // Stays in scope to the end, so the lock is held while the socket goes from absent to bound to
  // listening.
  auto instance = claim_or_hand_over(dir_, {{"a"}, "/"}, 200ms);
  ASSERT_TRUE(instance.ok() && instance->has_value());
  const fs::path socket = dir_ / "instance.sock";
  const int bound = bind_without_listening(socket);
  ASSERT_GE(bound, 0);

  // The launch waits for the instance rather than taking its place.
  auto late = claim_or_hand_over(dir_, {{"b"}, "/"}, 300ms);
  EXPECT_FALSE(late.ok());
  EXPECT_TRUE(fs::exists(socket)) << "the instance's socket must stay";

  // Once the instance listens, the same kind of launch is handed over.
  std::atomic<int> got{0};
  std::thread instance_side([&] {
    // The launch below is already trying when the listener appears after 100 ms, well inside its
    // three seconds, so it has to retry to succeed.
    std::this_thread::sleep_for(100ms);
    ::close(bound);
    auto listener = InstanceListener::bind(socket, [&](InstanceMessage) { ++got; });
    ASSERT_TRUE(listener.ok()) << listener.error().chain();
    // Keeps the listener alive until the message is in, for five seconds at most; leaving the
    // lambda would end it.
    eventually([&] { return got.load() > 0; });
  });
  auto handed = claim_or_hand_over(dir_, {{"c"}, "/"}, 3000ms);
  // Joined before any assertion, because returning with a joinable thread would terminate the
  // program.
  instance_side.join();
  ASSERT_TRUE(handed.ok()) << handed.error().chain();
  EXPECT_FALSE(handed->has_value()) << "handed over, not a second instance";
  EXPECT_EQ(got.load(), 1);
}

TEST_F(InstanceElection, AnExistingFolderIsMadePrivate) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::all);
  ASSERT_TRUE(ensure_private_directory(dir_).ok());
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  const fs::path link = dir_.parent_path() / "link";
  // The link points at a folder that was just made private, so the refusal is due to the link and
  // not to its target's permissions.
  fs::create_directory_symlink(dir_, link);
  EXPECT_FALSE(ensure_private_directory(link).ok()) << "a link is not our folder";
}

TEST_F(SingleInstance, ASlowClientDoesNotStallTheNextHandOver) {
  std::atomic<int> calls{0};
  auto listener = InstanceListener::bind(path_, [&](InstanceMessage) { ++calls; });
  ASSERT_TRUE(listener.ok());
  // A client of our own user that sends its frame one byte at a time, slower than any read
  // time-out would notice.
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const char head[] = "\x00\x00\x01\x00";
    // Four length bytes and 36 spaces are far fewer than the 256 bytes announced, so the frame
    // never completes. Undisturbed, the loop lasts 40 times 250 ms, or ten seconds.
    for (int i = 0; !stop && i < 40; ++i) {
      // MSG_NOSIGNAL turns a connection closed by the listener into a failed send instead of a
      // signal that ends the test program.
      if (i < 4) ::send(fd, head + i, 1, MSG_NOSIGNAL);
      else ::send(fd, " ", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(250ms);
    }
    ::close(fd);
  });
  // Gives the slow client time to connect first, so the real hand-over has to get past it.
  std::this_thread::sleep_for(100ms);
  auto forwarded = forward_to_running_instance(path_, {{"me"}, "/"});
  // Ends the slow client within one of its pauses, and ahead of the assertions, so the thread is
  // joined on every path.
  stop = true;
  dripper.join();
  ASSERT_TRUE(forwarded.ok()) << forwarded.error().chain();
  EXPECT_TRUE(*forwarded);
  EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
}

TEST_F(SingleInstance, OversizedAndNonUtf8LaunchesAreHandedOverAsFarAsTheyFit) {
  std::mutex mutex;
  std::vector<InstanceMessage> got;
  auto listener = InstanceListener::bind(path_, [&](InstanceMessage m) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(m));
  });
  ASSERT_TRUE(listener.ok());

  struct Row {
    const char* name;
    InstanceMessage launch;
    std::vector<std::string> expected_args;
    std::string expected_cwd;
  };
  const std::string big(128 * 1024, 'x');
  const std::string huge(300 * 1024, 'y');
  // The rows show where the limit lies: one argument of 128 KiB fits, two do not. An argument that
  // does not fit is skipped while a later small one is kept. Each invalid byte becomes the
  // three-byte replacement character. "a\xff" and "b" are separate literals because the hex escape
  // would swallow the b.
  std::vector<Row> rows = {
      {"eight arguments of 128 KiB", {{"prog", big, big, big, big, big, big, big, big}, "/tmp"},
       {"prog", big}, "/tmp"},
      {"one argument larger than the limit", {{"prog", huge, "quillor-dictate://x"}, "/"},
       {"prog", "quillor-dictate://x"}, "/"},
      {"a working directory larger than the limit", {{"prog"}, huge}, {"prog"}, ""},
      {"bytes that are not UTF-8", {{"prog", "a\xff" "b", "\xc3"}, "/t\xfe"},
       {"prog", "a\xef\xbf\xbd" "b", "\xef\xbf\xbd"}, "/t\xef\xbf\xbd"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mutex);
      got.clear();
    }
    auto forwarded = forward_to_running_instance(path_, row.launch);
    ASSERT_TRUE(forwarded.ok()) << forwarded.error().chain();
    EXPECT_TRUE(*forwarded);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !got.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(got[0].args, row.expected_args);
    EXPECT_EQ(got[0].cwd, row.expected_cwd);
  }
}

TEST(InstanceMessages, DecodingRefusesAnythingButTheHandOverForm) {
  struct Row {
    const char* name;
    std::string body;
    bool valid;
  };
  // Exactly the two members, once each and of the right type, are accepted. The trailing-bytes row
  // is built from std::string parts because a zero inside a C string literal would cut it short.
  const std::vector<Row> rows = {
      {"the form", R"({"args":["a"],"cwd":"/"})", true},
      {"no arguments", R"({"args":[],"cwd":""})", true},
      {"an argument that is not text", R"({"args":[1],"cwd":"/"})", false},
      {"no working directory", R"({"args":[]})", false},
      {"an extra member", R"({"args":[],"cwd":"/","x":1})", false},
      {"a repeated member", R"({"args":[],"cwd":"/","cwd":"/"})", false},
      {"bytes that are not UTF-8 in a string", "{\"args\":[\"\xff\"],\"cwd\":\"/\"}", false},
      {"trailing bytes", std::string(R"({"args":[],"cwd":"/"})") + std::string(1, '\0') + "x", false},
      {"not an object", "[]", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_instance_message(row.body).has_value(), row.valid);
  }
}

TEST(DeepLinkArguments, BytesThatAreNotUtf8AreNoLink) {
  const std::vector<std::string> schemes = {"quillor-dictate"};
  EXPECT_TRUE(DeepLinkPlugin::links_in({"quillor-dictate://open\xff"}, schemes).empty());
  EXPECT_TRUE(DeepLinkPlugin::links_in({"quillor-dictate://open?x=%FF"}, schemes).size() == 1)
      << "escapes stay text";
}

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = temp_dir("minisign");
    // Runs once for the suite and needs the minisign tool. It makes two key pairs without
    // passwords, then signs the data in the current form and the legacy form; the && chain turns
    // any failed step into a non-zero status.
    ASSERT_EQ(shell("cd " + dir_.string() + " && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1 && "
                    "minisign -G -W -p other.pub -s other.key >/dev/null 2>&1 && "
                    "printf 'program bytes' > data && "
                    "minisign -S -s k.key -m data -x data.minisig -t 'v1.2.3' >/dev/null 2>&1 && "
                    "minisign -S -l -s k.key -m data -x data.legacy.minisig >/dev/null 2>&1"),
              0);
  }
  static fs::path dir_;
};
fs::path Minisign::dir_;

TEST_F(Minisign, VerifiesBothFormsAndRefusesTampering) {
  const std::string data = read_file(dir_ / "data");
  const std::string pub = read_file(dir_ / "k.pub");
  const std::string sig = read_file(dir_ / "data.minisig");
  auto comment_of_good = verify_minisign(data, sig, pub);
  ASSERT_TRUE(comment_of_good.ok());
  EXPECT_EQ(*comment_of_good, "v1.2.3") << "the trusted comment is handed back";
  EXPECT_TRUE(verify_minisign(data, read_file(dir_ / "data.legacy.minisig"), pub).ok());

  EXPECT_FALSE(verify_minisign(data + "x", sig, pub).ok()) << "changed data";
  EXPECT_FALSE(verify_minisign(data, sig, read_file(dir_ / "other.pub")).ok()) << "another key";
  std::string comment = sig;
  // The replacement has the same six characters in length, so only the content of the comment
  // changes. The data and its own signature stay intact, which means the comment must be covered
  // by a signature too.
  comment.replace(comment.find("v1.2.3"), 6, "v9.9.9");
  EXPECT_FALSE(verify_minisign(data, comment, pub).ok()) << "changed trusted comment";
  EXPECT_FALSE(verify_minisign(data, "garbage", pub).ok());
  EXPECT_FALSE(verify_minisign(data, sig, "garbage").ok());
}

TEST(Versions, OrderFollowsSemanticVersioning) {
  struct Row {
    const char* a;
    const char* b;
    int order;
  };
  // Numbers compare as numbers, so 0.10.0 is above 0.9.9 and rc.2 below rc.10. A pre-release ranks
  // below its release, a leading "v" is accepted and build data does not count.
  const std::vector<Row> rows = {{"0.3.4", "0.3.4", 0},  {"0.3.5", "0.3.4", 1},  {"0.10.0", "0.9.9", 1},
                                 {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0-rc.2", "1.0.0-rc.10", -1},
                                 {"v2.0.0", "1.9.9", 1},   {"1.0.0+build", "1.0.0", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    auto order = compare_versions(row.a, row.b);
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(*order, row.order);
  }
  // A version that is not three numbers gives no order at all, rather than a guess such as reading
  // 1.2 as 1.2.0.
  EXPECT_FALSE(compare_versions("1.2", "1.2.0").has_value());
  EXPECT_FALSE(compare_versions("x.y.z", "1.2.0").has_value());
}

TEST(Versions, EndpointPlaceholdersAreFilled) {
  UpdaterConfig config;
  config.current_version = "0.3.4";
  config.arch = "x86_64";
  // The configuration sets only version and architecture here; "linux" for the target is filled in
  // without being set by the test.
  EXPECT_EQ(fill_endpoint("https://u.example/v1/update/stable/{{target}}/{{arch}}/{{current_version}}", config),
            "https://u.example/v1/update/stable/linux/x86_64/0.3.4");
}

}  // namespace
}  // namespace quillor::host

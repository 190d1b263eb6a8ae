// The self-update plug-in against a local HTTPS update service, and the update loop's passes and
// timing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/update_loop.hpp"
#include "bridge/update_ready.hpp"
#include "host/plugins/desktop_entry.hpp"
#include "host/plugins/minisign.hpp"
#include "host/plugins/updater.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "update_server.hpp"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A path that cannot be opened gives an empty string rather than an error, so a missing file shows
// up only in the comparison that uses the text. Binary mode hands keys and signatures on byte for
// byte.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Opening for output truncates, so the old content is replaced whole. The stream closes on return,
// so a chmod, read or install that follows sees the complete text.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}
// Standard base64 with padding and no line breaks. "Man" is 0x4D616E, which splits into 19, 22, 5
// and 46 and gives "TWFu".
std::string base64_of(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size and not i < size - 2, because the size is unsigned and the subtraction
  // would wrap for inputs of zero or one byte.
  for (; i + 2 < bytes.size(); i += 3) {
    // Each byte goes through unsigned char first: where plain char is signed, a byte of 0x80 or
    // more would be sign-extended and spoil the bits above it.
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += table[n & 63];
  }
  // One or two bytes are left over. "M" becomes 0x4D0000, so 19 and 16 and then two pads, "TQ==";
  // "Ma" becomes 0x4D6100, so 19, 22 and 4 and one pad, "TWE=". An input whose length is a
  // multiple of three, or empty, skips this.
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A key pair made for the test run, a served new program signed with it, and an installed copy.
class UpdateFixture : public ::testing::Test {
 protected:
  // The order matters: the keys, program and signatures must exist before the server is built on
  // the directory and the program is read for its route, and SSL_CERT_FILE must name the server's
  // CA before an updater connects.
  void SetUp() override {
    // The process id and the test's name keep parallel runs and different tests apart. Removing
    // the directory first clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("quillor-update-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    const std::string d = dir_.string();
    // The commands are joined with &&, so the first that fails makes the status non-zero. -W makes
    // keys without a password, which would otherwise be prompted for. good.minisig and bad.minisig
    // cover the same file with the same trusted comment and differ only in the key. printf adds no
    // newline, so the program is exactly the text the tests compare with.
    ASSERT_EQ(std::system(("cd " + d +
                           " && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1 && "
                           "minisign -G -W -p other.pub -s other.key >/dev/null 2>&1 && "
                           "printf 'new program 0.4.0' > new-program && "
                           "minisign -S -s k.key -m new-program -x good.minisig "
                           "-t 'version:0.4.0 target:linux-x86_64' >/dev/null 2>&1 && "
                           "minisign -S -s other.key -m new-program -x bad.minisig "
                           "-t 'version:0.4.0 target:linux-x86_64' >/dev/null 2>&1")
                              .c_str()),
              0);
    exe_ = dir_ / "bin" / "quillor-dictate";
    // The text differs from that of the served program, so reading the file back tells which of
    // the two is installed.
    write_file(exe_, "old program 0.3.4");
    ::chmod(exe_.c_str(), 0755);
    server_ = std::make_unique<testing::UpdateServer>(dir_);
    ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    // The body is read here once. sign_with_comment signs the same file without changing it, so
    // its signatures fit the bytes that are served.
    server_->set_route("/new-program",
                       {200, "application/octet-stream", read_file(dir_ / "new-program")});
  }
  // The variable belongs to the whole process and would otherwise point later tests at a deleted
  // file. The server goes before the directory it was built on.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    server_.reset();
    fs::remove_all(dir_);
  }

  void serve_manifest(const std::string& version, const std::string& signature_file,
                      const std::string& download = "/new-program") {
    OrderedJson manifest{{"version", version},
                         {"url", server_->origin() + download},
                         {"signature", base64_of(read_file(dir_ / signature_file))},
                         {"notes", "test"}};
    server_->set_route("/v1/update/stable/linux/x86_64/0.3.4",
                       {200, "application/json", manifest.dump()});
  }

  // Signs the served program with the test key and `comment` as its trusted comment.
  std::string sign_with_comment(const std::string& name, const std::string& comment) {
    // The comment stands in single quotes in a shell command, so it must not hold a single quote
    // itself.
    const std::string command = "cd " + dir_.string() +
                                " && minisign -S -s k.key -m new-program -x " + name + " -t '" +
                                comment + "' >/dev/null 2>&1";
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so need a
    // void function. A failed signing is recorded and the test goes on.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return name;
  }

  // Counts the fetches of the program alone. Requests for the manifest land in the same list and
  // are left out.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r == "/new-program" ? 1 : 0;
    return n;
  }

  // Each call makes a new updater with the running version fixed at 0.3.4. It still counts as
  // 0.3.4 after an install, so a later check compares with that and not with the file on disk.
  host::Updater updater() {
    host::UpdaterConfig config;
    config.endpoints = {server_->origin() +
                        "/v1/update/stable/{{target}}/{{arch}}/{{current_version}}"};
    config.pubkey = base64_of(read_file(dir_ / "k.pub"));
    config.current_version = "0.3.4";
    config.arch = "x86_64";
    config.executable = exe_;
    auto made = host::Updater::create(config);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().chain());
    return *made;
  }

  fs::path dir_;
  fs::path exe_;
  // A pointer, because the server can be made only in SetUp, once its directory is there, and must
  // go in TearDown before that directory does.
  std::unique_ptr<testing::UpdateServer> server_;
};

// "Nothing newer" is a success holding an empty optional, whereas a failed check is an error in
// the Result; both layers are tested. The first request also proves how the placeholders of the
// endpoint are filled in.
TEST_F(UpdateFixture, NoUpdateWhenTheServiceHasNothingNewer) {
  server_->set_route("/v1/update/stable/linux/x86_64/0.3.4", {204, "text/plain", ""});
  auto found = updater().check();
  ASSERT_TRUE(found.ok()) << found.error().chain();
  EXPECT_FALSE(found->has_value());
  ASSERT_FALSE(server_->requests().empty());
  EXPECT_EQ(server_->requests().front(), "/v1/update/stable/linux/x86_64/0.3.4");
}

TEST_F(UpdateFixture, AValidUpdateReplacesTheProgramAndKeepsItsMode) {
  serve_manifest("0.4.0", "good.minisig");
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found.ok()) << found.error().chain();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.4.0");
  // The first star opens the Result and the second the optional, which leaves the update's
  // description to install.
  auto installed = u.download_and_install(**found);
  ASSERT_TRUE(installed.ok()) << installed.error().chain();
  EXPECT_EQ(read_file(exe_), "new program 0.4.0");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. 0755 was set on the old program
  // in SetUp, so the replacement must have taken it over: a file newly created by ordinary means
  // would lack the execute bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The check succeeds here although the signature comes from the other key, so the refusal belongs
// to download_and_install. The program and its trusted comment are the same as in the valid case.
TEST_F(UpdateFixture, ABadSignatureIsRefusedAndTheProgramStays) {
  serve_manifest("0.4.0", "bad.minisig");
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found.ok() && found->has_value());
  auto installed = u.download_and_install(**found);
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().message().find("signature"), std::string::npos)
      << installed.error().message();
  EXPECT_EQ(read_file(exe_), "old program 0.3.4");
}

// The signature is good and its comment names 0.4.0, so the version in the manifest alone makes
// check() find nothing. 0.3.4-rc.1 is a pre-release and sorts before 0.3.4, so it is older than
// the running version too.
TEST_F(UpdateFixture, ADowngradeOrTheSameVersionIsNoUpdate) {
  for (const char* version : {"0.3.3", "0.3.4", "0.3.4-rc.1"}) {
    SCOPED_TRACE(version);
    serve_manifest(version, "good.minisig");
    auto found = updater().check();
    ASSERT_TRUE(found.ok()) << found.error().chain();
    EXPECT_FALSE(found->has_value());
  }
  EXPECT_EQ(read_file(exe_), "old program 0.3.4");
}

// The manifest is unsigned: the trusted comment alone says which build may be installed.
TEST_F(UpdateFixture, TheSignedCommentDecidesWhatIsInstalled) {
  struct Row {
    const char* name;
    const char* comment;
    const char* offered;  // the manifest's version
    bool installs;
  };
  // Every row signs the same bytes with the right key, so only the comment and the offered version
  // decide. An equal pair is not enough: 0.3.3 offered as 0.3.3 matches but is not newer than
  // 0.3.4. The last row names target before version, the reverse of the fixture's comment, so the
  // order of the two does not matter.
  const Row rows[] = {
      {"an older signed build offered as new", "version:0.3.0 target:linux-x86_64", "0.4.0", false},
      {"the running version offered again", "version:0.3.4 target:linux-x86_64", "0.3.4", false},
      {"an older build offered under its own version", "version:0.3.3 target:linux-x86_64", "0.3.3",
       false},
      {"a build for another machine", "version:0.4.0 target:linux-aarch64", "0.4.0", false},
      {"no version in the comment", "timestamp:1700000000 file:new-program", "0.4.0", false},
      {"a version named twice", "version:0.4.0 version:0.3.0 target:linux-x86_64", "0.4.0", false},
      {"a pre-release of the offered version", "version:0.4.0-rc.1 target:linux-x86_64", "0.4.0",
       false},
      {"the matching newer build", "target:linux-x86_64 version:0.4.0", "0.4.0", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Puts the old program back for each row, so that the result of one row cannot pass for that
    // of the next.
    write_file(exe_, "old program 0.3.4");
    const auto sig = sign_with_comment("row.minisig", row.comment);
    // Straight to the install, as a hostile manifest would lead it there.
    host::UpdateInfo info{row.offered, server_->origin() + "/new-program",
                          base64_of(read_file(dir_ / sig)), ""};
    auto installed = updater().download_and_install(info);
    EXPECT_EQ(installed.ok(), row.installs) << (installed.ok() ? "" : installed.error().chain());
    EXPECT_EQ(read_file(exe_), row.installs ? "new program 0.4.0" : "old program 0.3.4");
  }
}

TEST_F(UpdateFixture, AProgramThatCannotBeReplacedIsFoundBeforeTheDownload) {
  serve_manifest("0.4.0", "good.minisig");
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found.ok() && found->has_value());
  // Another user's file (as a system-wide install would be).
  if (::chown(exe_.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "changing the owner needs root";
  // A process with this user id would own the file after the chown, so it would no longer be
  // another user's.
  if (::geteuid() == 65534) GTEST_SKIP();
  auto installed = u.download_and_install(**found);
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().chain().find("cannot be replaced"), std::string::npos)
      << installed.error().chain();
  // check() has already asked for the manifest, so the request list is not empty; the count of
  // program fetches shows that the refusal came before the transfer.
  EXPECT_EQ(downloads(), 0u) << "nothing downloaded";
  EXPECT_EQ(read_file(exe_), "old program 0.3.4");
}

// The running program's path stays the installed file's after an update replaced it, so a
// restart runs the new program rather than the old image.
TEST_F(UpdateFixture, TheRunningProgramIsNamedByTheInstalledPath) {
  // A real executable is needed here, since the fixture's text file cannot run as a process. sleep
  // stays alive through the install and needs nothing else.
  std::error_code ec;
  fs::copy_file("/bin/sleep", exe_, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ends by itself should the test die before killing it.
    ::execl(exe_.c_str(), "quillor-dictate", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Between fork and exec the child is still an image of the test program, so its path is not yet
  // the installed one. Installing before the exec would start the new text instead of sleep, hence
  // the wait until the path matches.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool started = false;
  while (!started && std::chrono::steady_clock::now() < deadline) {
    auto running = host::executable_of_process(child);
    started = running.ok() && *running == exe_;
  }
  ASSERT_TRUE(started);

  serve_manifest("0.4.0", "good.minisig");
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found.ok() && found->has_value());
  // Linux does not let a running program be opened for writing, so the install has to put a new
  // file in its place rather than overwrite the old one.
  auto installed = u.download_and_install(**found);
  ASSERT_TRUE(installed.ok()) << installed.error().chain();

  // Asked while the child still lives, but checked only after it is killed and reaped, so a failed
  // assertion leaves no process behind. On Linux the /proc link of a process whose file was
  // replaced ends in " (deleted)"; the plain path is expected here.
  auto running = host::executable_of_process(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(running.ok()) << running.error().chain();
  EXPECT_EQ(*running, exe_);
  EXPECT_EQ(read_file(*running), "new program 0.4.0");
}

TEST_F(UpdateFixture, OnlyHttpsIsSpoken) {
  // Built by hand because updater() uses https endpoints and expects create() to succeed. A plain
  // http endpoint is refused as early as the configuration.
  host::UpdaterConfig config;
  config.endpoints = {"http://127.0.0.1:1/v1/update"};
  config.pubkey = base64_of(read_file(dir_ / "k.pub"));
  config.current_version = "0.3.4";
  config.executable = exe_;
  EXPECT_FALSE(host::Updater::create(config).ok());
  serve_manifest("0.4.0", "good.minisig");
  auto u = updater();
  // The description is handed straight to the install, without check(), and carries the good
  // signature: a valid signature does not make up for a plain http address.
  host::UpdateInfo info{"0.4.0", "http://127.0.0.1:1/new-program",
                        base64_of(read_file(dir_ / "good.minisig")), ""};
  EXPECT_FALSE(u.download_and_install(info).ok());
}

// ----- the loop ------------------------------------------------------------------------------

struct LogCapture {
  // Takes over the log output of the whole process, so whatever was installed goes first. The
  // filter must let DEBUG through, because a failed check is logged at that level, and colours are
  // off so that lines can be compared as plain text.
  LogCapture() {
    log::uninstall_output();
    log::OutputOptions options;
    options.colours = false;
    options.filter = log::Filter::from_env_value("debug");
    (void)log::install_output_to(options, [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  // The sink holds `this`. The destructor's body runs before the members are destroyed, so the
  // output is gone before the mutex and the lines are.
  ~LogCapture() { log::uninstall_output(); }
  // Empties the store, so each call returns only the lines logged since the one before. A test can
  // then check one pass without finding lines of an earlier one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// The loop's view of a real updater.
std::function<Result<std::unique_ptr<UpdateService>>()> service_over(host::Updater updater) {
  // Turns the updater's answer into what the loop expects: an error stays an error, no update
  // becomes an empty optional, and an update becomes its version with a function that installs it.
  struct Service : UpdateService {
    std::shared_ptr<host::Updater> u;
    Result<std::optional<Found>> check() override {
      auto f = u->check();
      if (!f) return Err(std::move(f).error());
      if (!*f) return std::optional<Found>{};
      auto info = **f;
      // The function holds its own share of the updater and a copy of the description, so it can
      // still run after the service that made it is gone.
      return std::optional<Found>(
          Found{info.version, [u = u, info] { return u->download_and_install(info); }});
    }
  };
  // Shared because a std::function must be copyable. Each call of the returned function makes a
  // new service, all over this one updater.
  auto u = std::make_shared<host::Updater>(std::move(updater));
  return [u]() -> Result<std::unique_ptr<UpdateService>> {
    auto s = std::make_unique<Service>();
    s->u = u;
    return std::unique_ptr<UpdateService>(std::move(s));
  };
}

TEST_F(UpdateFixture, AnInstalledUpdateIsNotedAndAnnouncedOnce) {
  LogCapture logs;
  serve_manifest("0.4.0", "good.minisig");
  std::vector<std::pair<std::string, std::string>> events;
  UpdateLoopDeps deps;
  deps.updater = service_over(updater());
  deps.emit = [&](const std::string& e, const OrderedJson& p) { events.emplace_back(e, p.dump()); };
  // Runs one pass to its end without a clock, so the events and the file can be checked right
  // after it.
  run_update_pass(deps);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "update://ready");
  EXPECT_EQ(events[0].second, "{\"version\":\"0.4.0\"}");
  EXPECT_EQ(bridge::update_ready(), std::optional<std::string>("0.4.0"));
  EXPECT_EQ(read_file(exe_), "new program 0.4.0");
  const auto lines = logs.take();
  EXPECT_TRUE(contains(lines, "update available \u2014 downloading version=0.4.0"));
  EXPECT_TRUE(contains(lines, "update installed \u2014 awaiting restart version=0.4.0"));

  // The same service again: the installed copy is still 0.3.4 as far as the updater knows, but a
  // failed signature leaves the slot as it was and emits nothing.
  serve_manifest("0.5.0", "bad.minisig");
  run_update_pass(deps);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(bridge::update_ready(), std::optional<std::string>("0.4.0"));
  EXPECT_TRUE(contains(logs.take(), "update install failed: signature check failed"));
}

// The running process stays on its version until restarted, so the service goes on offering
// the installed update: that one is not fetched again, while a later release is installed and
// announced in turn.
TEST_F(UpdateFixture, TheLoopGoesOnAfterAnInstallAndTakesOnlyNewerReleases) {
  LogCapture logs;
  write_file(dir_ / "newer-program", "new program 0.5.0");
  ASSERT_EQ(std::system(("cd " + dir_.string() +
                         " && minisign -S -s k.key -m newer-program -x newer.minisig "
                         "-t 'version:0.5.0 target:linux-x86_64' >/dev/null 2>&1")
                            .c_str()),
            0);
  server_->set_route("/newer-program",
                     {200, "application/octet-stream", read_file(dir_ / "newer-program")});
  const auto fetched = [&](const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r == path ? 1 : 0;
    return n;
  };
  const std::string manifest = "/v1/update/stable/linux/x86_64/0.3.4";

  serve_manifest("0.4.0", "good.minisig");
  boost::asio::io_context io;
  ManualClock clock(io);
  std::vector<std::string> events;
  UpdateLoopDeps deps;
  deps.clock = &clock;
  deps.updater = service_over(updater());
  deps.emit = [&](const std::string& e, const OrderedJson& p) { events.push_back(e + p.dump()); };
  auto task = Spawner::spawn(io.get_executor(), run_update_loop(deps));
  clock.run_until_idle();
  clock.advance(UPDATE_CHECK_DELAY);
  ASSERT_EQ(read_file(exe_), "new program 0.4.0");
  EXPECT_EQ(fetched("/new-program"), 1u);
  EXPECT_EQ(events, (std::vector<std::string>{"update://ready{\"version\":\"0.4.0\"}"}));

  // Offered again (and an older one): checked, not fetched, nothing said.
  for (const char* offered : {"0.4.0", "0.3.9"}) {
    SCOPED_TRACE(offered);
    const auto checks = fetched(manifest);
    serve_manifest(offered, "good.minisig");
    clock.advance(UPDATE_CHECK_INTERVAL);
    EXPECT_EQ(fetched(manifest), checks + 1) << "the loop goes on checking";
    EXPECT_EQ(fetched("/new-program"), 1u);
    EXPECT_EQ(events.size(), 1u);
  }
  (void)logs.take();

  serve_manifest("0.5.0", "newer.minisig", "/newer-program");
  clock.advance(UPDATE_CHECK_INTERVAL);
  EXPECT_EQ(read_file(exe_), "new program 0.5.0");
  EXPECT_EQ(fetched("/newer-program"), 1u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "update://ready{\"version\":\"0.5.0\"}");
  EXPECT_EQ(bridge::update_ready(), std::optional<std::string>("0.5.0"));
  EXPECT_TRUE(contains(logs.take(), "update installed \u2014 awaiting restart version=0.5.0"));

  // The first release offered once more is now older than the one waiting.
  serve_manifest("0.4.0", "good.minisig");
  clock.advance(UPDATE_CHECK_INTERVAL);
  EXPECT_EQ(fetched("/new-program"), 1u);
  EXPECT_EQ(read_file(exe_), "new program 0.5.0");
  EXPECT_EQ(events.size(), 2u);
  task.abort();
  clock.run_until_idle();
}

// A scripted service for the loop's timing and failure lines.
struct ScriptedService : UpdateService {
  // Not owned: the test sets it before handing the service over, and its list must outlive the
  // service.
  std::vector<std::string>* calls;
  // Always fails, so no update is ever installed and the loop keeps making passes, which the
  // timing test depends on.
  Result<std::optional<Found>> check() override {
    calls->push_back("check");
    return Err("service unreachable");
  }
};

TEST(UpdateLoop, FirstPassAfterTwentySecondsThenEverySixHours) {
  LogCapture logs;
  boost::asio::io_context io;
  ManualClock clock(io);
  std::vector<std::string> calls;
  bool fail_updater = false;
  UpdateLoopDeps deps;
  deps.clock = &clock;
  // Asked anew in every pass, so flipping fail_updater between two passes changes the outcome of
  // the next one. A pass that gets a service adds "updater" and "check" to the list, a failing one
  // only "updater".
  deps.updater = [&]() -> Result<std::unique_ptr<UpdateService>> {
    calls.push_back("updater");
    if (fail_updater) return Err("no key configured");
    auto s = std::make_unique<ScriptedService>();
    s->calls = &calls;
    return std::unique_ptr<UpdateService>(std::move(s));
  };
  auto task = Spawner::spawn(io.get_executor(), run_update_loop(deps));
  clock.run_until_idle();
  clock.advance(19s);
  EXPECT_TRUE(calls.empty()) << "not earlier than 20 s";
  clock.advance(1s);
  EXPECT_EQ(calls, (std::vector<std::string>{"updater", "check"}));
  auto lines = logs.take();
  EXPECT_TRUE(
      contains(lines, "DEBUG quillor_dictate_desktop: update check failed: service unreachable"))
      << (lines.empty() ? "" : lines.front());

  fail_updater = true;
  // The first pass left two entries. One second short of the interval there are still two, and the
  // last second brings the third; it is a single entry because no service was made and so nothing
  // was checked.
  clock.advance(UPDATE_CHECK_INTERVAL - 1s);
  EXPECT_EQ(calls.size(), 2u) << "the next pass waits the full interval";
  clock.advance(1s);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_TRUE(contains(logs.take(),
                       "WARN quillor_dictate_desktop: updater unavailable: no key configured"));
  task.abort();
  clock.run_until_idle();
}

// Each failure line carries the whole cause chain, not only its outermost message.
TEST(UpdateLoop, FailureLinesKeepTheCauses) {
  // Fails either in the check or, having found 9.9.9, in the install. context() puts its text in
  // front of the cause, so "connection refused" comes out as "service unreachable: connection
  // refused".
  struct Chained : UpdateService {
    bool fail_check = false;
    Result<std::optional<Found>> check() override {
      if (fail_check) return Err(Error("connection refused").context("service unreachable"));
      return std::optional<Found>(Found{
          "9.9.9", [] {
            return Result<void>(Err(
                Error("the signature does not match the file").context("signature check failed")));
          }});
    }
  };
  struct Row {
    const char* name;
    bool fail_updater;
    bool fail_check;
    std::string line;
  };
  // The rows fail at the three successive steps of a pass: getting the updater, checking and
  // installing. A failed check is only DEBUG, the other two are WARN.
  const Row rows[] = {
      {"no updater", true, false,
       "WARN quillor_dictate_desktop: updater unavailable: no updater plug-in: not installed"},
      {"check", false, true,
       "DEBUG quillor_dictate_desktop: update check failed: service unreachable: connection "
       "refused"},
      {"install", false, false,
       "WARN quillor_dictate_desktop: update install failed: signature check failed: the "
       "signature does not match the file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, so that a line logged by one row cannot satisfy the next.
    LogCapture logs;
    UpdateLoopDeps deps;
    // No row gets as far as a finished install, so the dependencies need no emit function here.
    deps.updater = [&row]() -> Result<std::unique_ptr<UpdateService>> {
      if (row.fail_updater) return Err(Error("not installed").context("no updater plug-in"));
      auto s = std::make_unique<Chained>();
      s->fail_check = row.fail_check;
      return std::unique_ptr<UpdateService>(std::move(s));
    };
    run_update_pass(deps);
    const auto lines = logs.take();
    EXPECT_TRUE(contains(lines, row.line)) << (lines.empty() ? "" : lines.back());
  }
}

}  // namespace
}  // namespace quillor

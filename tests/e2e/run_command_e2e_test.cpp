// The README's run command on a machine with nothing configured: scripts/run itself (its build
// step finds this build done), a clean HOME and no QUILLOR_*_URL variable. It must say that it
// runs against the local test stack and bring up the main window with the local web app and a text
// window. The desktop starts signed out and signs in by itself as the web app's user; a held right
// Control with speech into the virtual microphone then types the local gateway's test text, and a
// word list put with the stack's own command reaches the next dictation's "session.start". Ctrl-C
// (SIGINT to its process group) stops everything it started.

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "e2e_support.hpp"

namespace quillor::e2e {
namespace {

// What the local gateway answers every dictation with, unless QUILLOR_STACK_FINAL_TEXT is set.
const std::string kLocalText =
    "Det här är testtext från den lokala gatewayen, inte taligenkänning.";
// The local web app's user unless QUILLOR_STACK_WEB_USER names another.
const std::string kWebUser = "clinician@example.invalid";
constexpr const char* kMainWindow = "Quillor";
constexpr const char* kTargetWindow = "Quillor target";

bool is_pid_alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The pid in a stack pid file, or 0.
pid_t pid_in(const fs::path& file) {
  try {
    return static_cast<pid_t>(std::stol(read_file(file)));
  } catch (const std::exception&) {
    return 0;
  }
}

std::map<std::string, std::string> read_env(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::istringstream in(read_file(file));
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every JSON line of a record file that reads (a line being written may be cut).
std::vector<nlohmann::json> json_lines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines_of(read_file(file))) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// scripts/run in a session of its own, so that it can be stopped as Ctrl-C stops it: SIGINT to
// its whole process group. Whatever is left after that is killed and the stack stopped.
class RunCommand {
 public:
  RunCommand(const fs::path& dir, const std::map<std::string, std::string>& env)
      : dir_(dir),
        child_(std::make_unique<Child>(
            std::vector<std::string>{"setsid", "bash",
                                     std::string(QUILLOR_SOURCE_DIR) + "/scripts/run"},
            env, dir / "run.out")) {}

  ~RunCommand() {
    interrupt();
    if (child_->running() && !child_->wait(30s)) ::kill(-child_->pid(), SIGKILL);
    run_command({std::string(QUILLOR_SOURCE_DIR) + "/scripts/e2e/stack", "stop",
                 (dir_ / "state").string()});
  }

  Child& child() { return *child_; }
  std::string output() const { return read_file(dir_ / "run.out"); }
  void interrupt() {
    if (child_->running()) ::kill(-child_->pid(), SIGINT);
  }

 private:
  fs::path dir_;
  std::unique_ptr<Child> child_;
};

// scripts/run started with nothing configured, up to its banner and the stack's env.
class RunCommandE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_display();
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no X display for the end-to-end test";
    // scripts/run builds build/<preset>: this very build, so that its build step has nothing to
    // do.
    if (fs::weakly_canonical(binary_dir_.parent_path()) !=
        fs::weakly_canonical(fs::path(QUILLOR_SOURCE_DIR) / "build"))
      GTEST_SKIP() << "this build is not in build/<preset>, where scripts/run looks";
    ASSERT_GT(swedish_speech().duration, 1500ms) << "espeak-ng made no speech";
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    ASSERT_TRUE(x_.ok());
  }

  void TearDown() override {
    run_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Starts scripts/run and waits for its banner (ending at "Real services:") and the stack's env.
  void start() {
    run_ = std::make_unique<RunCommand>(
        dir_,
        std::map<std::string, std::string>{{"QUILLOR_PRESET", binary_dir_.filename().string()},
                                           {"QUILLOR_STACK_DIR", state_.string()},
                                           {"HOME", (dir_ / "home").string()},
                                           // Blank is unset, for the scripts as for the program.
                                           {"QUILLOR_GATEWAY_URL", ""},
                                           {"QUILLOR_APP_URL", ""},
                                           {"QUILLOR_ACCOUNT_URL", ""},
                                           {"QUILLOR_STACK_FINAL_TEXT", ""},
                                           {"QUILLOR_STACK_X", ""},
                                           {"QUILLOR_STACK_AUDIO", ""},
                                           {"QUILLOR_STACK_WEB_USER", ""},
                                           {"QUILLOR_STACK_DESKTOP_USER", ""},
                                           {"QUILLOR_SESSION_PASS_SECONDS", ""}});
    ASSERT_TRUE(run_->child().started());
    ASSERT_TRUE(
        poll_until([&] { return fs::exists(state_ / "env") || !run_->child().running(); }, 120s))
        << run_->output();
    ASSERT_TRUE(run_->child().running()) << run_->output();
    ASSERT_TRUE(
        poll_until([&] { return run_->output().find("Real services:") != std::string::npos; }, 30s))
        << run_->output();
    env_ = read_env(state_ / "env");
    ASSERT_TRUE(env_.count("PULSE_SERVER")) << "the stack's own audio server with the microphone";
  }

  std::string output() const { return run_->output(); }
  std::string requests() const { return read_file(state_ / "webapp-requests.log"); }
  fs::path config_dir() const { return state_ / "config" / "com.quillor.dictate"; }
  std::string stack_script() const {
    return std::string(QUILLOR_SOURCE_DIR) + "/scripts/e2e/stack";
  }

  nlohmann::json target() const {
    auto report = nlohmann::json::parse(read_file(state_ / "target.json"), nullptr, false);
    return report.is_object() ? report : nlohmann::json::object();
  }

  // The main window hosts the local web app: its page reports through the bridge that it listens.
  void wait_page() {
    ASSERT_TRUE(poll_until(
        [&] {
          const std::string r = requests();
          return r.find("/report/ready?") != std::string::npos ||
                 r.find("/report/bridge?") != std::string::npos;
        },
        60s))
        << output();
    EXPECT_EQ(requests().find("/report/bridge?"), std::string::npos) << "the page found no bridge";
    EXPECT_TRUE(x_.viewable(kMainWindow));
  }

  std::vector<nlohmann::json> auth_statuses() const { return auth_reports(lines_of(requests())); }
  // Whether the last "auth://status" the page received says signed in as `email`.
  void wait_signed_in(const std::string& email) {
    const nlohmann::json want = {{"loggedIn", true}, {"email", email}};
    ASSERT_TRUE(poll_until(
        [&] {
          const auto statuses = auth_statuses();
          return !statuses.empty() && statuses.back() == want;
        },
        60s))
        << "want " << want.dump() << ", the page received " << nlohmann::json(auth_statuses())
        << "\n"
        << output();
  }

  // One dictation: the right Control held while the speech plays into the stack's microphone.
  void dictate() {
    ASSERT_TRUE(poll_until(
        [&] { return output().find("raw hotkey target set") != std::string::npos; }, 30s))
        << output();
    const auto listening_reports = [&] {
      std::size_t n = 0;
      for (std::size_t at = requests().find("%22listening%22"); at != std::string::npos;
           at = requests().find("%22listening%22", at + 1))
        ++n;
      return n;
    };
    const std::size_t before = listening_reports();
    x_.right_control(true);
    const bool listening = poll_until([&] { return listening_reports() > before; }, 20s);
    if (listening) {
      EXPECT_EQ(run_command({"paplay", "-d", "micfeed", swedish_speech().wav.string()},
                            {{"PULSE_SERVER", env_.at("PULSE_SERVER")}})
                    .status,
                0);
    }
    x_.right_control(false);
    ASSERT_TRUE(listening) << output();
  }

  // The "session.start" messages that the local gateway recorded, in order.
  std::vector<nlohmann::json> session_starts() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : json_lines(state_ / "gateway.jsonl")) {
      if (line.value("event", "") != "text") continue;
      auto message = nlohmann::json::parse(line.value("text", ""), nullptr, false);
      if (message.is_object() && message.value("type", "") == "session.start")
        out.push_back(std::move(message));
    }
    return out;
  }

  // The terms of the desktop's word-list copy, with its version; none while it has no copy.
  std::optional<std::pair<std::uint64_t, std::vector<std::string>>> desktop_wordlist() const {
    const auto cache =
        nlohmann::json::parse(read_file(config_dir() / "wordlist.json"), nullptr, false);
    if (!cache.is_object() || !cache.contains("version") ||
        !cache["version"].is_number_unsigned() || !cache.contains("data") ||
        !cache["data"].is_array())
      return std::nullopt;
    std::vector<std::string> terms;
    for (const auto& entry : cache["data"]) terms.push_back(entry.value("term", ""));
    return std::pair{cache["version"].get<std::uint64_t>(), terms};
  }

  const fs::path binary_dir_ = QUILLOR_BINARY_DIR;
  const fs::path dir_ =
      fs::temp_directory_path() / ("quillor-run-e2e-" + std::to_string(::getpid()));
  const fs::path state_ = dir_ / "state";
  XClient x_;
  std::unique_ptr<RunCommand> run_;
  std::map<std::string, std::string> env_;
};

TEST_F(RunCommandE2e, NothingConfiguredRunsAgainstTheLocalStackAndDictationTypesItsText) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The first thing said is where the program goes.
  const std::string banner = output();
  EXPECT_EQ(banner.rfind("No service addresses are configured", 0), 0u) << banner;
  EXPECT_NE(banner.find("no work to do"), std::string::npos) << "the build step built something\n"
                                                             << banner;
  EXPECT_NE(banner.find("it does not recognise speech"), std::string::npos) << banner;
  EXPECT_NE(banner.find(state_.string()), std::string::npos) << "the banner says where state lives";

  for (const char* key : {"QUILLOR_GATEWAY_URL", "QUILLOR_APP_URL"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(env_.count(key));
    EXPECT_EQ(
        env_.at(key).rfind(
            key == std::string("QUILLOR_APP_URL") ? "http://127.0.0.1:" : "ws://127.0.0.1:", 0),
        0u)
        << env_.at(key);
  }

  ASSERT_NO_FATAL_FAILURE(wait_page());

  // The text window opens after the main window and has the focus.
  ASSERT_TRUE(poll_until(
      [&] { return target().value("focused", false) && x_.active_title() == kTargetWindow; }, 30s))
      << "target " << target().dump() << ", active window \"" << x_.active_title() << "\"\n"
      << output();
  EXPECT_TRUE(x_.viewable(kMainWindow)) << "the main window stays up beside the text window";

  // Push-to-talk on the right Control key, speech into the stack's microphone, once signed in.
  ASSERT_NO_FATAL_FAILURE(wait_signed_in(kWebUser));
  ASSERT_NO_FATAL_FAILURE(dictate());

  EXPECT_TRUE(poll_until([&] { return target().value("text", "") == kLocalText; }, 30s))
      << "text window holds \"" << target().value("text", "") << "\"\n"
      << output();
  const std::string gateway = read_file(state_ / "gateway.jsonl");
  EXPECT_NE(gateway.find("audio.commit"), std::string::npos);
  EXPECT_NE(gateway.find("\"binary\""), std::string::npos) << "the speech reached the gateway";

  // Ctrl-C stops the program and everything the stack started.
  const pid_t gateway_pid = pid_in(state_ / "gateway.pid");
  const pid_t webapp_pid = pid_in(state_ / "webapp.pid");
  const pid_t account_pid = pid_in(state_ / "account.pid");
  ASSERT_TRUE(is_pid_alive(gateway_pid));
  ASSERT_TRUE(is_pid_alive(webapp_pid));
  ASSERT_TRUE(is_pid_alive(account_pid));
  run_->interrupt();
  EXPECT_TRUE(run_->child().wait(30s).has_value()) << "scripts/run did not stop on Ctrl-C";
  EXPECT_TRUE(poll_until(
      [&] {
        return !is_pid_alive(gateway_pid) && !is_pid_alive(webapp_pid) &&
               !is_pid_alive(account_pid);
      },
      10s));
  EXPECT_TRUE(
      poll_until([&] { return !x_.viewable(kMainWindow) && !x_.viewable(kTargetWindow); }, 10s));
}

// The banner's walk-through done as it says: the desktop signs in by itself and follows the web
// app's user, and word lists put with the stack's command reach the desktop and the next
// dictation. The lists carry a quote, a backslash and non-ASCII letters, which the command must
// send as they are.
TEST_F(RunCommandE2e, TheDesktopSignsInByItselfAndAWordListPutWithTheStackReachesSessionStart) {
  // A former run's sign-in and lists in the state folder belong to a former account service.
  const fs::path old_config = state_ / "config" / "com.quillor.dictate";
  fs::create_directories(old_config);
  write_file(old_config / "tokens.json", R"({"accessToken":"old","refreshToken":"old"})");
  write_file(old_config / "wordlist.json", R"({"version":7,"data":[{"term":"old","weight":1.0}]})");

  ASSERT_NO_FATAL_FAILURE(start());
  const std::string banner = output();
  const std::string wordlist_command = "scripts/e2e/stack wordlist " + state_.string() + " ";
  for (const std::string& line :
       {std::string("the desktop starts signed out and signs in by itself"),
        "signed in as " + kWebUser, std::string("scripts/e2e/stack web-user ") + state_.string(),
        wordlist_command, std::string("syncs every 10 s")}) {
    SCOPED_TRACE(line);
    EXPECT_NE(banner.find(line), std::string::npos) << banner;
  }
  ASSERT_NO_FATAL_FAILURE(wait_page());

  // Signed in by itself: a device code that the web app's user confirmed.
  ASSERT_NO_FATAL_FAILURE(wait_signed_in(kWebUser));
  EXPECT_EQ(auth_statuses().size(), 1u)
      << "the desktop was signed in before: " << nlohmann::json(auth_statuses());
  const auto count_to = [&](const std::string& target) {
    const auto records = json_lines(state_ / "account.jsonl");
    return std::count_if(records.begin(), records.end(),
                         [&](const auto& r) { return r.value("target", "") == target; });
  };
  // The account service writes its record file a moment after it answered.
  EXPECT_TRUE(poll_until([&] { return count_to("/v1/device/poll") >= 1; }, 10s));
  EXPECT_EQ(count_to("/v1/device/start"), 1) << "the desktop started signed out";
  EXPECT_NE(requests().find("/api/dictate/activate"), std::string::npos)
      << "the code went through the web app";
  const auto tokens =
      nlohmann::json::parse(read_file(config_dir() / "tokens.json"), nullptr, false);
  ASSERT_TRUE(tokens.is_object());
  EXPECT_EQ(tokens.value("accessToken", ""), testing::AccountService::make_access_token(kWebUser));
  EXPECT_EQ(mode_of(config_dir() / "tokens.json"), 0600u);
  EXPECT_TRUE(poll_until(
      [&] { return output().find("dictation signed in through the web app") != std::string::npos; },
      10s));
  EXPECT_FALSE(desktop_wordlist().has_value()) << "the former run's list was left";

  // The banner's switch command: the desktop follows the web app's new user.
  const std::string other = "other@example.invalid";
  ASSERT_EQ(run_command({stack_script(), "web-user", state_.string(), other}).status, 0);
  ASSERT_NO_FATAL_FAILURE(wait_signed_in(other));

  // Two lists one after the other: each is taken, the second over the first.
  struct Put {
    const char* name;
    std::vector<std::string> terms;
  };
  const std::vector<Put> puts = {
      {"first list", {"Metoprolol", "Waldenströms makroglobulinemi"}},
      {"a later list replaces it", {"Waldenströms makroglobulinemi", R"(5 "mg" \ dag)", "Åb"}},
  };
  for (const auto& put : puts) {
    SCOPED_TRACE(put.name);
    std::vector<std::string> argv = {stack_script(), "wordlist", state_.string()};
    argv.insert(argv.end(), put.terms.begin(), put.terms.end());
    const auto answer = run_command(argv);
    ASSERT_EQ(answer.status, 0) << answer.output;
    const auto stored = nlohmann::json::parse(answer.output, nullptr, false);
    ASSERT_TRUE(stored.is_object()) << answer.output;
    const auto version = stored.value("version", std::uint64_t{0});
    EXPECT_TRUE(poll_until(
        [&] {
          return desktop_wordlist() == std::pair{version, put.terms};
        },
        60s))
        << "the desktop holds " << read_file(config_dir() / "wordlist.json") << ", the service "
        << answer.output;
  }

  // The next dictation's "session.start" carries the list.
  const std::size_t starts_before = session_starts().size();
  ASSERT_NO_FATAL_FAILURE(dictate());
  ASSERT_TRUE(poll_until([&] { return session_starts().size() > starts_before; }, 30s))
      << read_file(state_ / "gateway.jsonl");
  const auto start = session_starts()[starts_before];
  EXPECT_EQ(start.value("keyterms", nlohmann::json()), nlohmann::json(puts.back().terms))
      << start.dump();
}

}  // namespace
}  // namespace quillor::e2e

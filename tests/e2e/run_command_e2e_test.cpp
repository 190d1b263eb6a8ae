// The README's run command on a machine with nothing configured: scripts/run itself (its build
// step finds this build done), a clean HOME and no QUILLOR_*_URL variable. It must say that it
// runs against the local test stack, bring up the main window with the local web app and a text
// window, and a held right Control with speech into the virtual microphone must type the local
// gateway's test text there. Ctrl-C (SIGINT to its process group) stops everything it started.

#include <signal.h>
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

TEST(RunCommandE2e, NothingConfiguredRunsAgainstTheLocalStackAndDictationTypesItsText) {
  ensure_display();
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no X display for the end-to-end test";
  // scripts/run builds build/<preset>: this very build, so that its build step has nothing to do.
  const fs::path binary_dir = QUILLOR_BINARY_DIR;
  if (fs::weakly_canonical(binary_dir.parent_path()) !=
      fs::weakly_canonical(fs::path(QUILLOR_SOURCE_DIR) / "build"))
    GTEST_SKIP() << "this build is not in build/<preset>, where scripts/run looks";
  const Speech& speech = swedish_speech();
  ASSERT_GT(speech.duration, 1500ms) << "espeak-ng made no speech";

  const fs::path dir =
      fs::temp_directory_path() / ("quillor-run-e2e-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  const fs::path state = dir / "state";
  XClient x;
  ASSERT_TRUE(x.ok());

  RunCommand run(dir, {{"QUILLOR_PRESET", binary_dir.filename().string()},
                       {"QUILLOR_STACK_DIR", state.string()},
                       {"HOME", (dir / "home").string()},
                       // Blank is unset, for the script as for the program.
                       {"QUILLOR_GATEWAY_URL", ""},
                       {"QUILLOR_APP_URL", ""},
                       {"QUILLOR_ACCOUNT_URL", ""},
                       {"QUILLOR_STACK_FINAL_TEXT", ""},
                       {"QUILLOR_STACK_X", ""},
                       {"QUILLOR_STACK_AUDIO", ""}});
  ASSERT_TRUE(run.child().started());

  // The first thing said is where the program goes, and the stack is up once its env exists.
  ASSERT_TRUE(poll_until([&] { return fs::exists(state / "env") || !run.child().running(); }, 120s))
      << run.output();
  ASSERT_TRUE(run.child().running()) << run.output();
  ASSERT_TRUE(
      poll_until([&] { return run.output().find("Real services:") != std::string::npos; }, 30s))
      << run.output();
  const std::string banner = run.output();
  EXPECT_EQ(banner.rfind("No service addresses are configured", 0), 0u) << banner;
  EXPECT_NE(banner.find("no work to do"), std::string::npos) << "the build step built something\n"
                                                             << banner;
  EXPECT_NE(banner.find("it does not recognise speech"), std::string::npos) << banner;
  EXPECT_NE(banner.find(state.string()), std::string::npos) << "the banner says where state lives";

  const auto env = read_env(state / "env");
  ASSERT_TRUE(env.count("PULSE_SERVER")) << "the stack's own audio server with the microphone";
  for (const char* key : {"QUILLOR_GATEWAY_URL", "QUILLOR_APP_URL"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(env.count(key));
    EXPECT_EQ(
        env.at(key).rfind(
            key == std::string("QUILLOR_APP_URL") ? "http://127.0.0.1:" : "ws://127.0.0.1:", 0),
        0u)
        << env.at(key);
  }

  // The main window hosts the local web app: its page reports through the bridge that it listens.
  const auto requests = [&] { return read_file(state / "webapp-requests.log"); };
  ASSERT_TRUE(poll_until(
      [&] {
        const std::string r = requests();
        return r.find("/report/ready?") != std::string::npos ||
               r.find("/report/bridge?") != std::string::npos;
      },
      60s))
      << run.output();
  EXPECT_EQ(requests().find("/report/bridge?"), std::string::npos) << "the page found no bridge";
  EXPECT_TRUE(x.viewable(kMainWindow));

  // The text window opens after the main window and has the focus.
  const auto target = [&] {
    auto report = nlohmann::json::parse(read_file(state / "target.json"), nullptr, false);
    return report.is_object() ? report : nlohmann::json::object();
  };
  ASSERT_TRUE(poll_until(
      [&] { return target().value("focused", false) && x.active_title() == kTargetWindow; }, 30s))
      << "target " << target().dump() << ", active window \"" << x.active_title() << "\"\n"
      << run.output();
  EXPECT_TRUE(x.viewable(kMainWindow)) << "the main window stays up beside the text window";

  // Push-to-talk on the right Control key, speech into the stack's microphone.
  ASSERT_TRUE(poll_until(
      [&] { return run.output().find("raw hotkey target set") != std::string::npos; }, 30s))
      << run.output();
  x.right_control(true);
  const bool listening =
      poll_until([&] { return requests().find("%22listening%22") != std::string::npos; }, 20s);
  if (listening) {
    EXPECT_EQ(run_command({"paplay", "-d", "micfeed", speech.wav.string()},
                          {{"PULSE_SERVER", env.at("PULSE_SERVER")}})
                  .status,
              0);
  }
  x.right_control(false);
  ASSERT_TRUE(listening) << run.output();

  EXPECT_TRUE(poll_until([&] { return target().value("text", "") == kLocalText; }, 30s))
      << "text window holds \"" << target().value("text", "") << "\"\n"
      << run.output();
  const std::string gateway = read_file(state / "gateway.jsonl");
  EXPECT_NE(gateway.find("audio.commit"), std::string::npos);
  EXPECT_NE(gateway.find("\"binary\""), std::string::npos) << "the speech reached the gateway";

  // Ctrl-C stops the program and everything the stack started.
  const pid_t gateway_pid = pid_in(state / "gateway.pid");
  const pid_t webapp_pid = pid_in(state / "webapp.pid");
  ASSERT_TRUE(is_pid_alive(gateway_pid));
  ASSERT_TRUE(is_pid_alive(webapp_pid));
  run.interrupt();
  EXPECT_TRUE(run.child().wait(30s).has_value()) << "scripts/run did not stop on Ctrl-C";
  EXPECT_TRUE(
      poll_until([&] { return !is_pid_alive(gateway_pid) && !is_pid_alive(webapp_pid); }, 10s));
  EXPECT_TRUE(
      poll_until([&] { return !x.viewable(kMainWindow) && !x.viewable(kTargetWindow); }, 10s));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillor::e2e

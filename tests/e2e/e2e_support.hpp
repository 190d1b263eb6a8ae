#pragma once
// The whole program against real components, for the end-to-end tests and benchmarks: child
// processes started and stopped by pid, the X display, a private audio server with the virtual
// microphone, the local gateway and web app in this process, the target window, the program with
// its own HOME and XDG folders, hotkeys through XTest, speech into the microphone, and what the
// program's sounds put on the output.
//
// Thread contract: a Stack and everything it owns belong to the test's thread; the gateway and the
// web app answer on threads of their own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_service.hpp"
#include "gateway/test_gateway.hpp"
#include "settings/settings.hpp"
#include "webapp_server.hpp"

namespace quillor::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view kTestToken = "e2e-access-token";

// Polls `done` every `step` until it holds or `limit` passes; answers its last value.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 5ms);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content);

struct CommandResult {
  int status = -1;
  std::string output;  // standard output
};
// Runs a program to its end; `env` adds to or replaces this process's environment.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {});

// A child process, stopped by its pid (SIGTERM, then SIGKILL after a grace time) when the object
// goes. Its standard output and error go to one file.
class Child {
 public:
  // Standard error goes to `errors`, or with standard output when `errors` is empty.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const fs::path& output, const fs::path& errors = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool running();
  // Exit status when the process ends within `limit`, else none (it keeps running).
  std::optional<int> wait(std::chrono::milliseconds limit);
  void stop(std::chrono::milliseconds grace = 5s);
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point started_at_{};
};

// The X display the tests run on: the one in DISPLAY, or a private one (Xvfb, openbox, xcompmgr)
// started through scripts/e2e/xstack for the rest of the test program.
void ensure_display();

struct XWindowInfo {
  unsigned long id = 0;
  bool viewable = false;
  bool override_redirect = false;
  int x = 0, y = 0, width = 0, height = 0;
};

// A connection to the X display of the tests.
class XClient {
 public:
  XClient();
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The first window in stacking order whose WM_NAME equals `title`.
  std::optional<XWindowInfo> find(const std::string& title);
  bool viewable(const std::string& title);
  // The right Control key pressed or released through XTest, flushed at once.
  void right_control(bool down);
  void tap_right_control(std::chrono::milliseconds hold = 60ms);
  // Asks the window manager to move and resize the window titled `title`.
  bool move_resize(const std::string& title, int x, int y, unsigned width, unsigned height);
  // WM_NAME of the window in _NET_ACTIVE_WINDOW, or empty.
  std::string active_title();

 private:
  void* display_ = nullptr;
};

// Spoken Swedish made by espeak-ng, as a 48 kHz mono 16-bit WAV file; made once per process.
struct Speech {
  fs::path wav;
  std::vector<std::int16_t> samples;  // the same audio, 48 kHz
  std::chrono::milliseconds duration{};
};
const Speech& swedish_speech();

double rms(const std::int16_t* samples, std::size_t count);
// Stretches of sound: windows of 10 ms louder than `threshold`, joined across gaps shorter than
// 80 ms; answers their count.
std::size_t count_sounds(const std::vector<std::int16_t>& samples, unsigned rate,
                         double threshold = 1000.0);

// A private audio server (scripts/e2e/pulse) with the virtual microphone; stopped by pid.
class AudioServer {
 public:
  explicit AudioServer(fs::path dir);
  ~AudioServer();
  bool running() const { return !server_.empty(); }
  const std::string& server() const { return server_; }
  void stop();
  // Plays the speech into the microphone feed in real time and waits for its end.
  bool play_into_microphone(const Speech& speech);
  // The recording streams that clients hold now (not the server's own), one line each.
  std::vector<std::string> source_outputs();

 private:
  fs::path dir_;
  std::string server_;
};

// Records the output device's monitor (what the program's sounds reach) to a file.
class OutputRecorder {
 public:
  OutputRecorder(const AudioServer& server, const fs::path& file);
  // Stops recording; the samples recorded (48 kHz mono).
  std::vector<std::int16_t> finish();

 private:
  fs::path file_;
  std::unique_ptr<Child> child_;
};

// The text of the CLIPBOARD as another X client reads it (UTF8_STRING), or none.
std::optional<std::string> clipboard_as_pasted();

// A plain-text clipboard owned by this process, on a GTK main loop of its own thread.
class TestClipboard {
 public:
  static TestClipboard& instance();
  bool ok() const { return ok_; }
  void set_text(const std::string& text);
  std::optional<std::string> text();
  // Owns the clipboard with `text` and waits until other clients see it.
  bool hold(const std::string& text);

 private:
  TestClipboard();
  bool ok_ = false;
};

// One dictation state as the hosted web app received it from "dictation://state".
struct StateEvent {
  nlohmann::json value;
  std::chrono::steady_clock::time_point seen_at;
  std::string state() const { return value.is_object() ? value.value("state", "") : ""; }
};

// The decoded values of a page's reports GET /report/<kind>?<n>:<value> to `web`, in the order
// they reached it (a report sent again counts once); only those equal to `only` when given.
std::vector<std::string> report_values(const testing::WebAppServer& web, const std::string& kind,
                                       const std::string& only = "");

struct Config {
  Settings settings;
  bool token = true;
  std::optional<std::string> access_token;        // tokens.json's, when given; else kTestToken
  std::optional<std::string> injection_profiles;  // injection-profiles.json, when given
};

// One end-to-end stack: a temporary HOME with the XDG folders, a private audio server, the web
// app and, when started, the gateway, the target window and the program.
class Stack {
 public:
  Stack();
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path config_dir() const;
  AudioServer& audio() { return *audio_; }
  XClient& x() { return x_; }
  // The reason the stack cannot run here, empty when it can.
  const std::string& unavailable() const { return unavailable_; }

  void write_config(const Config& config);
  bool start_gateway(test_gateway::GatewayOptions options);
  test_gateway::TestGateway& gateway() { return *gateway_; }
  // Whether the web app reports its own session to the program, which then follows it.
  enum class AppSession { Followed, NotReported };
  // The local account service, with the web app confirming device codes there for its user;
  // the program is pointed at it and (when followed) its web app page keeps reporting the app's
  // session.
  void start_account_service(AppSession app_session = AppSession::Followed);
  testing::AccountService& account() { return *account_; }
  testing::WebAppServer& web() { return web_; }
  // Every "auth://status" payload the web app page received, in order.
  std::vector<nlohmann::json> auth_statuses();

  // A variable in the environment of the program started next.
  void set_program_env(const std::string& name, const std::string& value);
  // Starts the program and waits until the hosted web app listens to its dictation states.
  bool start_program(std::vector<std::string> args = {});
  Child& program() { return *program_; }
  std::string log() const;
  std::size_t log_count(std::string_view text) const;
  // Whether the program handed its hotkey to the raw listener during setup (its log lines).
  bool wait_hotkey_registered(std::chrono::milliseconds limit = 30s);
  // Resident memory of the program alone and of its web processes, in KiB.
  long program_rss_kib();
  long web_processes_rss_kib();
  // Proportional set size of the program and its web processes together (shared pages split).
  long program_tree_pss_kib();
  // CPU time of the program and all its descendants, in clock ticks.
  long long program_tree_cpu_ticks();
  int program_threads();

  // The target window, focused; its text as it reports it.
  bool start_target(std::vector<std::string> extra_args = {});
  nlohmann::json target_report();  // null before the first report
  std::string target_text();
  bool target_focused();

  std::vector<StateEvent> states();
  std::vector<std::string> state_names();
  // The state names from `after` on, repeats folded: "listening x230, transcribing, injected".
  std::string state_summary(std::size_t after = 0);
  // Waits for a state event after the first `after` events that satisfies `match`.
  std::optional<StateEvent> wait_state(std::size_t after,
                                       const std::function<bool(const StateEvent&)>& match,
                                       std::chrono::milliseconds limit = 20s);
  std::optional<StateEvent> wait_state_named(std::size_t after, const std::string& name,
                                             std::chrono::milliseconds limit = 20s);

  // An X screenshot of the whole screen (import -window root).
  bool screenshot(const fs::path& png);

  std::string app_url() const { return web_.origin() + app_path_; }

 private:
  fs::path dir_;
  std::string unavailable_;
  XClient x_;
  std::unique_ptr<AudioServer> audio_;
  testing::WebAppServer web_;
  std::unique_ptr<test_gateway::TestGateway> gateway_;
  std::unique_ptr<testing::AccountService> account_;
  std::string app_path_ = "/";
  std::unique_ptr<Child> target_;
  std::unique_ptr<Child> program_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> program_env_;
  // When each numbered state report was first seen by a poll.
  std::map<long, std::chrono::steady_clock::time_point> seen_;
};

// The "auth://status" payloads that the web app page reported among `requests` (request targets
// as the web app received them), in the order the page received them.
std::vector<nlohmann::json> auth_reports(const std::vector<std::string>& requests);

// What a gateway connection received, read as the desktop's messages.
std::vector<nlohmann::ordered_json> text_messages(const test_gateway::ConnectionRecord& record);

// The folder for screenshots when QUILLOR_E2E_SHOTS names one, else none.
std::optional<fs::path> screenshot_dir();

}  // namespace quillor::e2e

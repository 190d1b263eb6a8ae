#include "e2e_support.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_page.hpp"
#include "kit/gtk_thread.hpp"
#include "runtime/percent_decode.hpp"

// X11 last: its macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace quillor::e2e {

namespace {

// The map lets a value from env replace the inherited one: with HOME=/a inherited and HOME=/b
// given, only HOME=/b goes out. A plain append would leave both in the list.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // The split is at the first '=', so a value may contain more of them: A=b=c gives the key A
    // and the value b=c.
    all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : env) all[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : all) out.push_back(key + "=" + value);
  return out;
}

// The result points into the buffers of the strings, so the vector passed in has to outlive it and
// must not change until the spawn call has returned. The null pointer at the end is how the spawn
// functions find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Keeps a line end in a script's output from getting into DISPLAY or PULSE_SERVER. The casts
// matter because std::isspace is undefined for negative char values, which bytes of UTF-8 text can
// be.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

std::string source_path(const char* relative) {
  return std::string(QUILLOR_SOURCE_DIR) + "/" + relative;
}

// command -v is built into the shell, hence the sh. The name becomes part of the shell line as it
// is, so it has to be a plain word.
bool have_program(const std::string& name) {
  return run_command({"sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

// Takes the bytes as 16-bit samples in the machine's own byte order. An odd last byte, from a
// recorder stopped in the middle of a sample, is dropped: 5 bytes give 2 samples. A missing file
// gives no samples.
std::vector<std::int16_t> read_raw_samples(const fs::path& path) {
  const std::string bytes = read_file(path);
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Parent pid of every process, from /proc.
std::map<pid_t, pid_t> parent_map() {
  std::map<pid_t, pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The process name stands in parentheses and may itself contain spaces and ')', so only the
    // last ')' ends it: "42 (a) b) S 7" leaves "S 7", which is state S and parent 7.
    const auto close = stat.rfind(')');
    // A process that ended after the directory was listed reads as an empty file and is skipped
    // here.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    out[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  return out;
}

// Works on a single snapshot of the process table. The root itself is not in the result, so
// callers that want the whole tree add it themselves. A process whose parent has exited gets a new
// parent and may drop out.
std::vector<pid_t> descendants(pid_t root) {
  const auto parents = parent_map();
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    const pid_t p = frontier.back();
    frontier.pop_back();
    for (const auto& [child, parent] : parents) {
      if (parent == p) {
        out.push_back(child);
        frontier.push_back(child);
      }
    }
  }
  return out;
}

// Returns 0 when the process has gone or lacks the field. std::stol skips the blanks before the
// number and stops at the unit, so "VmRSS: 1234 kB" gives 1234. Fields without a unit work too,
// and program_threads uses it for "Threads".
long status_field_kib(pid_t pid, const std::string& field) {
  std::istringstream in(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  std::string line;
  while (std::getline(in, line)) {
    // The colon belongs to the comparison, so that a field whose name merely starts with the same
    // letters does not match.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

long long cpu_ticks(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  // Fields after the name start at 3 (state); utime is 14 and stime 15.
  if (fields.size() < 13) return 0;
  // fields[0] is field 3, so field 14 is at index 11 and field 15 at index 12; that is why at
  // least 13 entries are required. The sum is in clock ticks, not milliseconds.
  return std::stoll(fields[11]) + std::stoll(fields[12]);
}

}  // namespace

// Calls done at least once, even with a limit of zero, and once more after the deadline, so that a
// condition met during the last sleep still counts. A call of done is not interrupted, so a slow
// one can overrun the limit.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// A file that is missing or cannot be opened reads as empty text. The /proc readers and the target
// report depend on this, since their files can vanish or not exist yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other processes that are started meanwhile. One that
  // inherited the write end would hold back the end of file the read loop waits for. The adddup2
  // copy onto stdout has no such flag and stays open in the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  auto args_text = argv;
  auto args = pointers(args_text);
  auto env_text = environment_with(env);
  auto envp = pointers(env_text);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  CommandResult result;
  if (spawned != 0) {
    ::close(fds[0]);
    return result;
  }
  char buffer[4096];
  ssize_t n;
  // The parent's write end has to be closed before this loop, or the read would never see the end
  // of the output. The exit status is fetched only afterwards, because a child that fills the pipe
  // blocks until someone reads it. A command that leaves a background process holding its stdout
  // keeps this loop waiting as well.
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    result.output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 stands for a command that was ended by a signal. Child::running reports that case
  // differently, as 128 plus the signal.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& output, const fs::path& errors) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out_path = output.string();
  const std::string err_path = errors.string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so stdout already points to the output file
  // when stderr is copied from it. Both then share one file position and do not overwrite each
  // other.
  if (errors.empty()) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto args_text = argv;
  auto args = pointers(args_text);
  auto env_text = environment_with(env);
  auto envp = pointers(env_text);
  // Taken before the spawn, so that times measured from it include the start of the process
  // itself.
  started_at_ = std::chrono::steady_clock::now();
  if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  stop();
}

// Also collects the exit status, and does so only once. After that the system may give the pid to
// another process, so a stored status_ has to end the method before the pid is used again.
bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // A death by signal is told apart from a normal exit in the manner of a shell: SIGTERM, 15,
    // gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Empty when the process still runs at the limit, and also when it never started.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  poll_until([&] { return !running(); }, limit);
  return status_;
}

// The check comes first for two reasons: a collected pid may belong to another process by now, and
// for a failed start pid_ is -1, which kill would take as every process this user may signal.
// After SIGKILL the wait collects the child, so that no zombie stays behind.
void Child::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (!wait(grace)) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
}

// Keeps a display that is already set. Otherwise it starts one and changes DISPLAY for the whole
// process, so it has to run before anything here connects to X; later children inherit the value.
// If the script fails, DISPLAY stays unset and the Stack reports that there is no display.
void ensure_display() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return;
  auto dir = fs::temp_directory_path() / ("quillor-e2e-x-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string xstack = source_path("scripts/e2e/xstack");
  auto started = run_command({xstack, "start", dir.string()});
  if (started.status != 0) return;
  ::setenv("DISPLAY", trim(started.output).c_str(), 1);
  // The display is stopped once this process has gone, not from a static destructor: GTK (the
  // test clipboard) still holds a connection while the process exits, and a display that goes
  // first makes that exit fail.
  const std::string watch = "while kill -0 " + std::to_string(::getpid()) +
                            " 2>/dev/null; do sleep 0.5; done; \"$0\" stop \"$1\"; rm -rf \"$1\"";
  pid_t watcher = -1;
  // The words after the script text become $0 and $1 inside it, so paths with spaces need no
  // quoting of their own. setsid puts the watcher in a session of its own, where a signal from the
  // test's terminal does not end it before its work is done.
  std::vector<std::string> argv{"setsid", "sh", "-c", watch, xstack, dir.string()};
  auto args = pointers(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With the test's own stdout the watcher would hold that pipe open, and whoever reads the test's
  // output to its end would wait for it.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawnp(&watcher, "setsid", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
}

// --- X ---------------------------------------------------------------------------------------

namespace {

Display* dpy(void* d) {
  return static_cast<Display*>(d);
}

// Searches depth first, starting with the window itself, for an exact title. Siblings come in
// stacking order from the bottom, so of two with the same title the lower one is found.
std::optional<XWindowInfo> find_in(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, w, &a)) return std::nullopt;
      XWindowInfo out;
      out.id = w;
      out.viewable = a.map_state == IsViewable;
      out.override_redirect = a.override_redirect;
      Window child;
      // The attributes give the position relative to the parent, which may be a frame of the
      // window manager. Translating the window's origin to the root gives screen coordinates.
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &out.x, &out.y, &child);
      out.width = a.width;
      out.height = a.height;
      return out;
    }
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<XWindowInfo> found;
  for (unsigned i = 0; i < n && !found; ++i) found = find_in(d, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

// The error handler set here holds for the whole process, not just this connection. Without it
// Xlib's default handler would end the test when a window vanishes during a search.
XClient::XClient() {
  display_ = XOpenDisplay(nullptr);
  // Windows come and go while the tree is walked: their errors are expected.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (!display_) return;
  // Each test starts with no key held: a key an earlier test or program left down on the shared
  // display would swallow this test's first hotkey press.
  char keys[32];
  XQueryKeymap(dpy(display_), keys);
  // X key codes run from 8 to 255, and the map holds one bit for each code: code 105 is bit 1 of
  // byte 13.
  for (int code = 8; code < 256; ++code) {
    if (keys[code / 8] & (1 << (code % 8)))
      XTestFakeKeyEvent(dpy(display_), static_cast<unsigned>(code), False, CurrentTime);
  }
  // Waits until the server has handled the releases, so that they cannot arrive after the first
  // key press of the test.
  XSync(dpy(display_), False);
}

XClient::~XClient() {
  if (display_) XCloseDisplay(dpy(display_));
}

// Empty without a display, so a caller that got a window may use display_ without a check of its
// own.
std::optional<XWindowInfo> XClient::find(const std::string& title) {
  if (!display_) return std::nullopt;
  XSync(dpy(display_), False);
  return find_in(dpy(display_), DefaultRootWindow(dpy(display_)), title);
}

bool XClient::viewable(const std::string& title) {
  auto w = find(title);
  return w && w->viewable;
}

// The flush sends the event at once. Left in Xlib's buffer, press and release could go out
// together, and the hold time in tap_right_control would mean nothing.
void XClient::right_control(bool down) {
  if (!display_) return;
  const KeyCode code = XKeysymToKeycode(dpy(display_), XK_Control_R);
  XTestFakeKeyEvent(dpy(display_), code, down ? True : False, CurrentTime);
  XFlush(dpy(display_));
}

void XClient::tap_right_control(std::chrono::milliseconds hold) {
  right_control(true);
  std::this_thread::sleep_for(hold);
  right_control(false);
}

// True says only that the request was sent. The window manager may apply it later or differently,
// so start_target polls for the new height.
bool XClient::move_resize(const std::string& title, int x, int y, unsigned width, unsigned height) {
  auto w = find(title);
  if (!w) return false;
  XMoveResizeWindow(dpy(display_), w->id, x, y, width, height);
  XFlush(dpy(display_));
  return true;
}

// Asks the window manager, which keeps this property on the root window, and not the input focus.
// The result is empty when no window is active, when the property is not set or when the window
// has no title.
std::string XClient::active_title() {
  if (!display_) return {};
  Display* d = dpy(display_);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  Window w = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format,
                         &n, &after, &data) == Success &&
      data) {
    // Xlib hands out 32-bit properties as an array of long, also where long has 64 bits, so
    // reading the value as a Window is right on both.
    if (n == 1) w = *reinterpret_cast<Window*>(data);
    XFree(data);
  }
  if (!w) return {};
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// --- audio -------------------------------------------------------------------------------------

const Speech& swedish_speech() {
  static const Speech speech = [] {
    Speech s;
    const auto dir =
        fs::temp_directory_path() / ("quillor-e2e-speech-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto raw_wav = dir / "espeak.wav";
    run_command({"espeak-ng", "-v", "sv", "-s", "150", "-w", raw_wav.string(),
                 "Patienten mår bättre i dag och får gå hem på fredag."});
    s.wav = dir / "speech.wav";
    run_command({"sox", raw_wav.string(), "-r", "48000", "-c", "1", "-b", "16", s.wav.string()});
    const auto raw = dir / "speech.raw";
    // Converts with the same rate, channel count and depth as the WAV file, so that samples
    // matches what play_into_microphone plays.
    run_command({"sox", raw_wav.string(), "-r", "48000", "-c", "1", "-b", "16", "-e",
                 "signed-integer", "-t", "raw", raw.string()});
    s.samples = read_raw_samples(raw);
    // 48000 samples a second are 48 a millisecond: 96000 samples give 2000 ms.
    s.duration = std::chrono::milliseconds(s.samples.size() / 48);
    // An atexit handler is a plain function and cannot capture, so the path has to be static. It
    // is constructed before the handler is registered, and therefore still exists when the handler
    // runs.
    static const fs::path removed_at_exit = dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(removed_at_exit, ec);
    });
    return s;
  }();
  return speech;
}

// Works in double because the sum of squares would soon overflow an int. A steady level of 1000
// gives 1000, on the same scale as the samples.
double rms(const std::int16_t* samples, std::size_t count) {
  if (count == 0) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(count));
}

// Cuts the recording into windows of 10 ms, 480 samples at 48000 Hz, and ignores a partial one at
// the end. The rate has to be at least 100, or the window would be empty and the loop would not
// end.
std::size_t count_sounds(const std::vector<std::int16_t>& samples, unsigned rate,
                         double threshold) {
  const std::size_t window = rate / 100;
  const std::size_t join_gap = 8;  // windows
  std::size_t sounds = 0;
  std::optional<std::size_t> last_loud;
  for (std::size_t w = 0; (w + 1) * window <= samples.size(); ++w) {
    if (rms(samples.data() + w * window, window) <= threshold) continue;
    // Short dips inside one sound do not split it. With loud windows 0, 1, 9 and 18, window 9 is 8
    // after window 1 and joins it, while window 18 is 9 after window 9 and starts a second sound.
    if (!last_loud || w - *last_loud > join_gap) ++sounds;
    last_loud = w;
  }
  return sounds;
}

AudioServer::AudioServer(fs::path dir) : dir_(std::move(dir)) {
  auto started = run_command(
      {source_path("scripts/e2e/pulse"), "start", dir_.string(), std::to_string(::getpid())});
  // An empty server_ marks a server that did not start; stop() then has nothing to do.
  if (started.status == 0) server_ = trim(started.output);
}

AudioServer::~AudioServer() {
  stop();
}

void AudioServer::stop() {
  if (server_.empty()) return;
  run_command({source_path("scripts/e2e/pulse"), "stop", dir_.string()});
  server_.clear();
}

// Returns when paplay exits, so the call blocks for about the length of the speech. A test that
// has to act meanwhile needs another thread.
bool AudioServer::play_into_microphone(const Speech& speech) {
  return run_command({"paplay", "-d", "micfeed", speech.wav.string()}, {{"PULSE_SERVER", server_}})
             .status == 0;
}

// Lists the clients that record from the server, one line each. A running OutputRecorder is such a
// client too and adds its own line.
std::vector<std::string> AudioServer::source_outputs() {
  std::vector<std::string> out;
  std::istringstream lines(
      run_command({"pactl", "list", "short", "source-outputs"}, {{"PULSE_SERVER", server_}})
          .output);
  std::string line;
  while (std::getline(lines, line)) {
    // index, owner module, client, driver, format: the server's own remapping has no client.
    std::istringstream fields(line);
    std::string index, module, client;
    fields >> index >> module >> client;
    if (!client.empty() && client != "-") out.push_back(line);
  }
  return out;
}

// The format has to match what read_raw_samples and the 48000 Hz speech expect. Errors get a file
// of their own, since text among the raw bytes would be read as sound.
OutputRecorder::OutputRecorder(const AudioServer& server, const fs::path& file) : file_(file) {
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"pacat", "-r", "--latency-msec=10", "-d", "speakers.monitor",
                               "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                               "--client-name=e2e-output-recorder"},
      std::map<std::string, std::string>{{"PULSE_SERVER", server.server()}}, file,
      fs::path(file.string() + ".err"));
}

// The recorder has to be gone before the file is read, or the last samples might not be written
// yet.
std::vector<std::int16_t> OutputRecorder::finish() {
  child_->stop();
  return read_raw_samples(file_);
}

// --- clipboard ---------------------------------------------------------------------------------

namespace {

// GTK calls belong on one thread. The callers capture locals by reference, so the work must be
// finished when this returns.
void on_gtk_thread(const std::function<void()>& work) {
  kit::GtkThread::instance().run(work);
}

}  // namespace

TestClipboard& TestClipboard::instance() {
  static TestClipboard clipboard;
  return clipboard;
}

TestClipboard::TestClipboard() : ok_(kit::GtkThread::instance().ok()) {}

// An X11 clipboard holds no data itself: the owner answers each paste. The GTK thread therefore
// has to keep running while another program is to read this text.
void TestClipboard::set_text(const std::string& text) {
  on_gtk_thread([&] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
  });
}

bool TestClipboard::hold(const std::string& text) {
  set_text(text);
  return poll_until([&] { return clipboard_as_pasted() == text; }, 10s, 20ms);
}

std::optional<std::string> clipboard_as_pasted() {
  const auto read = run_command({QUILLOR_CLIPBOARD_READER});
  if (read.status != 0) return std::nullopt;
  return read.output;
}

// The wait runs the GTK main loop until the clipboard's owner answers. Empty means that the
// clipboard offers no text, which differs from an empty string.
std::optional<std::string> TestClipboard::text() {
  std::optional<std::string> out;
  on_gtk_thread([&] {
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (t) {
      out = t;
      g_free(t);
    }
  });
  return out;
}

// --- the stack ---------------------------------------------------------------------------------

namespace {

// Called from the initializer of dir_, so DISPLAY is set before members declared after dir_ are
// constructed; x_ depends on that order. Pid and counter keep stacks apart, and remove_all clears
// what an earlier process with the same pid may have left.
fs::path new_stack_dir() {
  ensure_display();
  static std::atomic<int> counter{0};
  auto dir = fs::temp_directory_path() /
             ("quillor-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir);
  for (const char* sub : {"home", "config", "data", "cache", "run"})
    fs::create_directories(dir / sub);
  // The XDG rules require a runtime directory that only its owner can access.
  fs::permissions(dir / "run", fs::perms::owner_all);
  return dir;
}

}  // namespace

// A missing requirement does not throw but leaves its reason in unavailable_. The checks go on
// after the first failure, and a later reason replaces an earlier one.
Stack::Stack() : dir_(new_stack_dir()) {
  for (const char* tool :
       {"espeak-ng", "sox", "paplay", "pacat", "pactl", "pulseaudio", "import"}) {
    if (!have_program(tool)) unavailable_ = std::string("the tool ") + tool + " is not installed";
  }
  if (!x_.ok()) unavailable_ = "no X display";
  audio_ = std::make_unique<AudioServer>(dir_ / "pulse");
  if (!audio_->running()) unavailable_ = "the private audio server did not start";
  web_.set_html("/", kWebAppPage);
  web_.set_html("/follow", kWebAppPage);
  // The page sends a report again when the answer is not a success, so each report path needs
  // something to serve.
  for (const char* path : {"/report/state", "/report/ready", "/report/bridge", "/report/auth"})
    web_.set_html(path, "ok");
  env_ = {
      {"HOME", (dir_ / "home").string()},
      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
      {"XDG_DATA_HOME", (dir_ / "data").string()},
      {"XDG_CACHE_HOME", (dir_ / "cache").string()},
      {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
      {"PULSE_SERVER", audio_->server()},
      {"NO_COLOR", "1"},
  };
}

// The program goes first, because it is a client of everything else. The audio server is stopped
// before the directory is removed, as its own directory lies inside. With QUILLOR_E2E_KEEP set,
// the logs and records stay for inspection.
Stack::~Stack() {
  if (program_) program_->stop();
  if (target_) target_->stop();
  if (gateway_) gateway_->stop();
  audio_->stop();
  if (!std::getenv("QUILLOR_E2E_KEEP")) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

fs::path Stack::config_dir() const {
  return dir_ / "config" / "com.quillor.dictate";
}

void Stack::write_config(const Config& config) {
  const auto dir = config_dir();
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  write_file(dir / "settings.json", settings_to_file_text(config.settings));
  if (config.token) {
    nlohmann::ordered_json tokens{
        {"accessToken", config.access_token.value_or(std::string(kTestToken))},
        {"refreshToken", "e2e-refresh-token"}};
    write_file(dir / "tokens.json", tokens.dump());
    fs::permissions(dir / "tokens.json", fs::perms::owner_read | fs::perms::owner_write);
  } else {
    // Removes tokens from an earlier call, so that the program really starts without them.
    fs::remove(dir / "tokens.json");
  }
  if (config.injection_profiles)
    write_file(dir / "injection-profiles.json", *config.injection_profiles);
}

// The record path is always set here, whatever the options say. Only a start_program call after
// this one gives the program the gateway's address.
bool Stack::start_gateway(test_gateway::GatewayOptions options) {
  options.record_path = (dir_ / "gateway.jsonl").string();
  auto started = test_gateway::TestGateway::start(std::move(options));
  if (!started) return false;
  gateway_ = std::move(*started);
  return true;
}

void Stack::set_program_env(const std::string& name, const std::string& value) {
  program_env_[name] = value;
}

std::vector<std::string> report_values(const testing::WebAppServer& web, const std::string& kind,
                                       const std::string& only) {
  std::vector<std::string> out;
  const std::string prefix = "/report/" + kind + "?";
  for (const auto& r : web.requests()) {
    if (r.rfind(prefix, 0) != 0) continue;
    const auto colon = r.find(':', prefix.size());
    if (colon == std::string::npos) continue;
    auto value = percent_decode(std::string_view(r).substr(colon + 1));
    if (!only.empty() && value != only) continue;
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
  }
  return out;
}

// Later assignments win: values from set_program_env replace those of env_, but the log level and
// the service addresses set below replace both.
bool Stack::start_program(std::vector<std::string> args) {
  auto env = env_;
  for (const auto& [name, value] : program_env_) env[name] = value;
  env["QUILLOR_LOG"] = "debug";
  env["QUILLOR_APP_URL"] = app_url();
  // Without the local account service nothing listens there: the program must not reach any
  // service beyond this machine.
  env["QUILLOR_ACCOUNT_URL"] = account_ ? account_->base_url() : "http://127.0.0.1:9/";
  env["QUILLOR_GATEWAY_URL"] = gateway_ ? gateway_->url() : "ws://127.0.0.1:9/v1/stream";
  // QUILLOR_E2E_PROGRAM runs another build of the program (an installed one, for instance).
  const char* program = std::getenv("QUILLOR_E2E_PROGRAM");
  std::vector<std::string> argv{program && *program ? program : QUILLOR_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  program_ = std::make_unique<Child>(argv, env, dir_ / "program.log");
  if (!program_->started()) return false;
  auto reported = [&](const std::string& prefix) {
    for (const auto& r : web_.requests()) {
      if (r.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  // Ends early on a missing bridge or an exit of the program, so that a failed start does not cost
  // the full minute.
  poll_until(
      [&] {
        return reported("/report/ready?") || reported("/report/bridge?") || !program_->running();
      },
      60s, 20ms);
  if (!program_->running()) return false;
  for (const auto& r : web_.requests()) {
    // encodeURIComponent writes a colon in the value as %3A, so only a report whose value is
    // exactly 1 ends in ":1". An error text does not pass.
    if (r.rfind("/report/ready?", 0) == 0 && r.ends_with(":1")) return true;
  }
  return false;
}

std::string Stack::log() const {
  return read_file(dir_ / "program.log");
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa", at 0 and 2. The text must not
// be empty, because the search would then never advance.
std::size_t Stack::log_count(std::string_view text) const {
  const std::string all = log();
  std::size_t n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
    ++n;
  return n;
}

// The first wait only passes the time until setup has ended, and its result is ignored. The second
// one decides, with 2 s more for the line to show up, so the call can take the limit plus 2 s.
bool Stack::wait_hotkey_registered(std::chrono::milliseconds limit) {
  // Setup registers the hotkey before it logs its end.
  poll_until([&] { return log_count("setup done") > 0; }, limit, 20ms);
  return poll_until([&] { return log_count("raw hotkey target set") > 0; }, 2s, 20ms);
}

long Stack::program_rss_kib() {
  return program_ ? status_field_kib(program_->pid(), "VmRSS") : 0;
}

// Adds up every descendant of the program and leaves out the program itself. Memory shared between
// processes is counted once for each of them; program_tree_pss_kib avoids that.
long Stack::web_processes_rss_kib() {
  if (!program_) return 0;
  long total = 0;
  for (pid_t p : descendants(program_->pid())) total += status_field_kib(p, "VmRSS");
  return total;
}

// PSS divides a shared page among its users: a page that four processes share counts as a quarter
// in each. The sum over the tree therefore does not count it several times.
long Stack::program_tree_pss_kib() {
  if (!program_) return 0;
  auto pss = [](pid_t p) -> long {
    std::istringstream in(read_file(fs::path("/proc") / std::to_string(p) / "smaps_rollup"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
    }
    return 0;
  };
  long total = pss(program_->pid());
  for (pid_t p : descendants(program_->pid())) total += pss(p);
  return total;
}

// A running total, so the load over a period is the difference of two readings. A descendant that
// ends in between takes its ticks out of the second one.
long long Stack::program_tree_cpu_ticks() {
  if (!program_) return 0;
  long long total = cpu_ticks(program_->pid());
  for (pid_t p : descendants(program_->pid())) total += cpu_ticks(p);
  return total;
}

int Stack::program_threads() {
  return program_ ? static_cast<int>(status_field_kib(program_->pid(), "Threads")) : 0;
}

bool Stack::start_target(std::vector<std::string> extra_args) {
  std::vector<std::string> argv{QUILLOR_TARGET_WINDOW, "--report", (dir_ / "target.json").string(),
                                "--title", "Quillor target"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  target_ = std::make_unique<Child>(argv, env_, dir_ / "target.log");
  // Both sides have to agree: the target reports that it has the focus, and the window manager
  // names it as active. Either can be ahead of the other.
  if (!target_->started() ||
      !poll_until([&] { return target_focused() && x_.active_title() == "Quillor target"; }, 20s,
                  10ms))
    return false;
  // Large and low enough that the overlay, placed near the bottom of the screen, lies over it.
  x_.move_resize("Quillor target", 360, 160, 1200, 860);
  return poll_until(
      [&] {
        auto w = x_.find("Quillor target");
        return w && w->height == 860 && target_focused() && x_.active_title() == "Quillor target";
      },
      5s, 10ms);
}

nlohmann::json Stack::target_report() {
  auto report = nlohmann::json::parse(read_file(dir_ / "target.json"), nullptr, false);
  return report.is_object() ? report : nlohmann::json();
}

std::string Stack::target_text() {
  auto report = target_report();
  return report.is_object() ? report.value("text", "") : "";
}

bool Stack::target_focused() {
  auto report = target_report();
  return report.is_object() && report.value("focused", false);
}

// "/report/state?12:..." gives the number 12, and sorting by it restores the order in which the
// page received the states. The page counts all its reports with one counter, so gaps in the
// numbers are normal.
std::vector<StateEvent> Stack::states() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<long, StateEvent>> numbered;
  std::set<long> taken;  // a report sent again arrives twice
  const std::string prefix = "/report/state?";
  for (const auto& r : web_.requests()) {
    if (r.rfind(prefix, 0) != 0) continue;
    const auto colon = r.find(':', prefix.size());
    if (colon == std::string::npos) continue;
    const long n = std::stol(r.substr(prefix.size(), colon - prefix.size()));
    if (!taken.insert(n).second) continue;
    StateEvent e;
    e.value = nlohmann::json::parse(percent_decode(std::string_view(r).substr(colon + 1)), nullptr,
                                    false);
    // Keeps the time of the first call that saw this report, not the time it arrived. seen_at is
    // thus only as exact as the polling, which is why wait_state polls every 2 ms.
    auto [it, inserted] = seen_.try_emplace(n, now);
    e.seen_at = it->second;
    numbered.emplace_back(n, std::move(e));
  }
  std::sort(numbered.begin(), numbered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StateEvent> out;
  for (auto& [n, e] : numbered) out.push_back(std::move(e));
  return out;
}

// Has to run before start_program, which reads the account address and the app's path. The
// callback keeps a plain pointer to the service, so account_ must stay in place while the web
// server can still call it.
void Stack::start_account_service(AppSession app_session) {
  account_ = std::make_unique<testing::AccountService>();
  if (app_session == AppSession::NotReported) return;
  testing::AccountService* service = account_.get();
  web_.enable_activation([service](const std::string& code, const std::string& email) {
    return service->confirm(code, email);
  });
  app_path_ = "/follow";
}

std::vector<nlohmann::json> Stack::auth_statuses() {
  return auth_reports(web_.requests());
}

// The map does both jobs at once: its keys put the reports in order, and try_emplace keeps the
// first copy of a repeated one. A payload that is not JSON stays in the list as a discarded value.
std::vector<nlohmann::json> auth_reports(const std::vector<std::string>& requests) {
  std::map<long, nlohmann::json> numbered;  // a report sent again arrives twice
  const std::string prefix = "/report/auth?";
  for (const auto& r : requests) {
    if (r.rfind(prefix, 0) != 0) continue;
    const auto colon = r.find(':', prefix.size());
    if (colon == std::string::npos) continue;
    const long n = std::stol(r.substr(prefix.size(), colon - prefix.size()));
    numbered.try_emplace(
        n, nlohmann::json::parse(percent_decode(std::string_view(r).substr(colon + 1)), nullptr,
                                 false));
  }
  std::vector<nlohmann::json> out;
  for (auto& [n, v] : numbered) out.push_back(std::move(v));
  return out;
}

std::vector<std::string> Stack::state_names() {
  std::vector<std::string> out;
  for (const auto& e : states()) out.push_back(e.state());
  return out;
}

// Folds equal neighbours for failure messages: the names a, b, b give "a, b x2", and with after
// set to 1 just "b x2". An empty name shows as "?".
std::string Stack::state_summary(std::size_t after) {
  const auto names = state_names();
  std::string out;
  for (std::size_t i = after; i < names.size();) {
    std::size_t j = i;
    while (j < names.size() && names[j] == names[i]) ++j;
    if (!out.empty()) out += ", ";
    out += names[i].empty() ? "?" : names[i];
    if (j - i > 1) out += " x" + std::to_string(j - i);
    i = j;
  }
  return out.empty() ? "(no states)" : out;
}

// after is an index into states(), so a test notes the size before it acts and then sees only
// newer states. match runs again on the same events at each poll and should have no side effects.
std::optional<StateEvent> Stack::wait_state(std::size_t after,
                                            const std::function<bool(const StateEvent&)>& match,
                                            std::chrono::milliseconds limit) {
  std::optional<StateEvent> found;
  poll_until(
      [&] {
        auto all = states();
        for (std::size_t i = after; i < all.size(); ++i) {
          if (match(all[i])) {
            found = all[i];
            return true;
          }
        }
        return false;
      },
      limit, 2ms);
  return found;
}

std::optional<StateEvent> Stack::wait_state_named(std::size_t after, const std::string& name,
                                                  std::chrono::milliseconds limit) {
  return wait_state(
      after, [&](const StateEvent& e) { return e.state() == name; }, limit);
}

bool Stack::screenshot(const fs::path& png) {
  return run_command({"import", "-window", "root", png.string()}).status == 0;
}

// Text that is not valid JSON yields a discarded value instead of an exception, so the result has
// one entry for each text frame, in the order of the record.
std::vector<nlohmann::ordered_json> text_messages(const test_gateway::ConnectionRecord& record) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& f : record.frames) {
    if (f.text) out.push_back(nlohmann::ordered_json::parse(f.data, nullptr, false));
  }
  return out;
}

std::optional<fs::path> screenshot_dir() {
  const char* dir = std::getenv("QUILLOR_E2E_SHOTS");
  if (!dir || !*dir) return std::nullopt;
  fs::create_directories(dir);
  return fs::path(dir);
}

}  // namespace quillor::e2e

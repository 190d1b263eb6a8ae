#pragma once
// A private headless PulseAudio server for the tests of the real audio layer, started and
// stopped with the project's script scripts/e2e/pulse.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillor::audio::test {

inline const std::string kPulseScript = std::string(QUILLOR_SOURCE_DIR) + "/scripts/e2e/pulse";

inline std::string shell_quoted(const std::string& s) {
  return "'" + s + "'";
}

inline int run(const std::string& command) {
  return std::system(command.c_str());
}

// One private server in its own directory. `extra_setup` holds further server commands (pa.pa
// lines) that run after the standard devices are loaded.
class PulseServer {
 public:
  explicit PulseServer(const std::string& extra_setup = {}) {
    char pattern[] = "/tmp/quillor-audio-e2e-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::string env;
    if (!extra_setup.empty()) {
      const std::string extra = dir_ + "/extra.pa";
      std::ofstream(extra) << extra_setup;
      env = "QUILLOR_PULSE_EXTRA=" + shell_quoted(extra) + " ";
    }
    // Handing over our pid: the server goes when this process does, even after a crash.
    if (run(env + kPulseScript + " start " + shell_quoted(dir_) + " " + std::to_string(getpid()) +
            " >/dev/null") != 0) {
      return;
    }
    std::ifstream in(dir_ + "/env");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("PULSE_SERVER=")) server_ = line.substr(13);
    }
  }
  ~PulseServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool running() const { return !server_.empty(); }
  const std::string& server() const { return server_; }
  const std::string& dir() const { return dir_; }
  // Points this process's audio clients at the server.
  void use() const {
    setenv("PULSE_SERVER", server_.c_str(), 1);
    // Never let the client library start a server of its own.
    const std::string conf = dir_ + "/client.conf";
    std::ofstream(conf) << "autospawn = no\n";
    setenv("PULSE_CLIENTCONFIG", conf.c_str(), 1);
  }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    run(kPulseScript + " stop " + shell_quoted(dir_));
  }
  // Runs a client program against this server.
  int client(const std::string& command) const {
    return run("PULSE_SERVER=" + shell_quoted(server_) + " " + command);
  }
  // What a client program prints, or empty when it fails.
  std::string client_output(const std::string& command) const {
    const std::string out = dir_ + "/client-output";
    if (client(command + " >" + shell_quoted(out)) != 0) return {};
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string dir_;
  std::string server_;
  bool stopped_ = false;
};

}  // namespace quillor::audio::test

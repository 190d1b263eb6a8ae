// quillor-test-gateway: the local gateway as a program, for end-to-end tests.
//
//   quillor-test-gateway --port-file F [--port N] [--tls-cert PEM --tls-key PEM]
//       [--mode echo-final|silent|refuse|reject|accept-and-close|accept-and-hang]
//       [--status 401] [--final-text T] [--partial T]... [--delete-last]
//       [--drop-after N] [--first-drop-after N] [--script FILE] [--record FILE]
//       [--exit-after SECONDS]
//
// Binds 127.0.0.1, writes its port to the port file once it listens, and stops by itself after
// --exit-after seconds (default 600) or on SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gateway/test_gateway.hpp"

namespace tg = quillor::test_gateway;

namespace {

// A signal handler may safely write only a type like this one; the loop in main polls it.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

// Returns the exit status 2 so that main can report and leave in one statement.
int usage(const std::string& why) {
  std::cerr << "quillor-test-gateway: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string port_file, mode = "echo-final", final_text = "test transcript", script_file;
  std::vector<std::string> partials;
  bool delete_last = false;
  // Left empty when the option is absent, which keeps "no drop" distinct from a given 0.
  std::optional<std::size_t> drop_after, first_drop_after;
  unsigned status = 401;
  long exit_after = 600;
  tg::GatewayOptions options;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i on to the value, so the loop does not read it as an option. The reference a still
    // names the option itself, which the error messages rely on.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string> v;
    // Handled before value() is called, since this flag takes no value and would swallow the next
    // option.
    if (a == "--delete-last") {
      delete_last = true;
      continue;
    }
    if (!(v = value())) return usage(a + " needs a value");
    try {
      if (a == "--port-file")
        port_file = *v;
      else if (a == "--port")
        options.port = static_cast<std::uint16_t>(std::stoul(*v));
      else if (a == "--tls-cert") {
        // The certificate and key options may come in either order; whichever is first creates the
        // pair and the second must not reset it.
        if (!options.tls) options.tls.emplace();
        options.tls->certificate_chain = *v;
      } else if (a == "--tls-key") {
        if (!options.tls) options.tls.emplace();
        options.tls->private_key = *v;
      } else if (a == "--mode")
        mode = *v;
      else if (a == "--status")
        status = static_cast<unsigned>(std::stoul(*v));
      else if (a == "--final-text")
        final_text = *v;
      else if (a == "--partial")
        partials.push_back(*v);
      else if (a == "--drop-after")
        drop_after = std::stoul(*v);
      else if (a == "--first-drop-after")
        first_drop_after = std::stoul(*v);
      else if (a == "--script")
        script_file = *v;
      else if (a == "--record")
        options.record_path = *v;
      else if (a == "--exit-after")
        exit_after = std::stol(*v);
      else
        return usage("unknown option " + a);
    } catch (const std::exception&) {
      return usage("bad value for " + a);
    }
  }
  if (port_file.empty()) return usage("--port-file is required");

  // The script is built after all options are read, so --status or --partial works on either side
  // of --mode.
  if (mode == "echo-final")
    options.fallback = tg::ConnectionScript::echo_final(final_text, partials, delete_last);
  else if (mode == "silent")
    options.fallback = tg::ConnectionScript{};
  else if (mode == "refuse")
    options.fallback = tg::ConnectionScript::admit(tg::Admission::refuse);
  else if (mode == "reject")
    options.fallback = tg::ConnectionScript::admit(tg::Admission::reject, status);
  else if (mode == "accept-and-close")
    options.fallback = tg::ConnectionScript::admit(tg::Admission::accept_and_close);
  else if (mode == "accept-and-hang")
    options.fallback = tg::ConnectionScript::admit(tg::Admission::accept_and_hang);
  else
    return usage("unknown mode " + mode);
  options.fallback.drop_after_frames = drop_after;
  // The copy differs from the fallback only in its drop count. With --first-drop-after 3
  // --drop-after 10, the scripted connection drops after 3 frames and those on the fallback after
  // 10.
  if (first_drop_after) {
    auto first = options.fallback;
    first.drop_after_frames = first_drop_after;
    options.scripts.push_back(std::move(first));
  }
  if (!script_file.empty()) {
    std::ifstream in(script_file);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = quillor::parse_json_strict(text.str());
    // The stream is tested after the read, which catches a file that could not be opened as well
    // as text that is not strict JSON.
    if (!in || !parsed) return usage("cannot read the script file " + script_file);
    // A script file takes the place of the --first-drop-after script, while the fallback chosen by
    // --mode is already set when the file is read.
    options.scripts.clear();
    auto read = tg::read_scripts(parsed->value, options);
    if (!read) return usage(read.error().chain());
  }

  // Installed before the gateway starts, so a signal during startup is remembered and the loop
  // below ends at once.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  auto gateway = tg::TestGateway::start(std::move(options));
  if (!gateway) return usage(gateway.error().chain());
  {
    // The port is written to a temporary file and renamed into place, so a program polling for the
    // port file never reads it half written.
    const std::string tmp = port_file + ".tmp";
    std::ofstream out(tmp, std::ios::trunc);
    out << (*gateway)->port() << "\n";
    // Closing first flushes the text, so a write error shows in the check that follows.
    out.close();
    if (!out || std::rename(tmp.c_str(), port_file.c_str()) != 0)
      return usage("cannot write the port file");
  }
  // std::endl flushes, which makes the line visible at once to a program reading through a pipe.
  std::cout << "listening on " << (*gateway)->url() << std::endl;
  // The steady clock keeps the time limit unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(exit_after);
  // The handler only sets a flag and wakes nobody, so each wait is limited to 200 ms; that is
  // about how long a signal or the time limit can go unnoticed.
  while (!g_stop && std::chrono::steady_clock::now() < until) {
    (*gateway)->wait_for([](const auto&) { return g_stop != 0; }, std::chrono::milliseconds(200));
  }
  (*gateway)->stop();
  return 0;
}

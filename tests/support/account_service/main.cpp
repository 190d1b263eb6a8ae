// quillor-test-account-service: the local account service as a program, for scripts/e2e/stack
// and scripts/run-local.
//
//   quillor-test-account-service --port-file F [--tls-dir DIR] [--record FILE] [--exit-after S]
//
// Listens on an ephemeral port of 127.0.0.1 and writes its base URL to the port file; with
// --tls-dir it serves HTTPS and writes its CA to DIR/account-ca.pem. Every request is appended to
// --record as one JSON line (method, target, headers, body). Stops after --exit-after seconds
// (default 3600) or on SIGINT/SIGTERM.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "account_service.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

int usage(const std::string& why) {
  std::cerr << "quillor-test-account-service: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string port_file, tls_dir, record;
  long exit_after = 3600;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage(args[i] + " needs a value");
    const std::string& flag = args[i];
    const std::string& value = args[++i];
    if (flag == "--port-file") {
      port_file = value;
    } else if (flag == "--tls-dir") {
      tls_dir = value;
    } else if (flag == "--record") {
      record = value;
    } else if (flag == "--exit-after") {
      try {
        exit_after = std::stol(value);
      } catch (const std::exception&) {
        return usage("bad value for --exit-after");
      }
    } else {
      return usage("unknown option " + flag);
    }
  }
  if (port_file.empty()) return usage("--port-file is required");
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  using quillor::testing::AccountService;
  AccountService service(
      tls_dir.empty() ? AccountService::Transport::Http : AccountService::Transport::Https,
      tls_dir);
  {
    const std::string tmp = port_file + ".tmp";
    std::ofstream out(tmp, std::ios::trunc);
    out << service.base_url() << "\n";
    out.close();
    if (!out || std::rename(tmp.c_str(), port_file.c_str()) != 0)
      return usage("cannot write the port file");
  }
  std::cout << "serving " << service.base_url() << std::endl;
  std::size_t written = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(exit_after);
  while (!g_stop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (record.empty()) continue;
    const auto all = service.requests();
    if (all.size() == written) continue;
    std::ofstream out(record, std::ios::app);
    for (; written < all.size(); ++written) {
      const auto& r = all[written];
      nlohmann::json line = {{"method", r.method}, {"target", r.target}, {"body", r.body}};
      line["headers"] = nlohmann::json::array();
      for (const auto& [name, value] : r.headers) line["headers"].push_back({name, value});
      out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
  }
  return 0;
}

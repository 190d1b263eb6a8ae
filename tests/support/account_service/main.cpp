// quillor-test-account-service: the local account service as a program, for scripts/e2e/stack
// and scripts/run-local.
//
//   quillor-test-account-service --port-file F [--tls-dir DIR] [--record FILE] [--exit-after S]
//
// Listens on an ephemeral port of 127.0.0.1 and writes its base URL to the port file; with
// --tls-dir it serves HTTPS and writes its CA to DIR/account-ca.pem. Every request is appended to
// --record as one JSON line (method, target, headers, body). Stops after --exit-after seconds
// (default 3600) or on SIGINT/SIGTERM.

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account_service.hpp"
#include "http_test_server.hpp"

namespace {

int usage(const std::string& why) {
  std::cerr << "quillor-test-account-service: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string port_file, tls_dir, record;
  long exit_after = 3600;
  if (auto error = quillor::testing::read_program_flags(
          args, {{"--port-file", &port_file}, {"--tls-dir", &tls_dir}, {"--record", &record}},
          exit_after))
    return usage(*error);
  if (port_file.empty()) return usage("--port-file is required");
  using quillor::testing::AccountService;
  AccountService service(
      tls_dir.empty() ? AccountService::Transport::Http : AccountService::Transport::Https,
      tls_dir);
  std::size_t written = 0;
  const bool served = quillor::testing::run_test_server_program(
      port_file, service.base_url(), std::chrono::seconds(exit_after), [&] {
        if (record.empty()) return;
        const auto all = service.requests();
        if (all.size() == written) return;
        std::ofstream out(record, std::ios::app);
        for (; written < all.size(); ++written) {
          const auto& r = all[written];
          nlohmann::json line = {{"method", r.method}, {"target", r.target}, {"body", r.body}};
          line["headers"] = nlohmann::json::array();
          for (const auto& [name, value] : r.headers) line["headers"].push_back({name, value});
          out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        }
      });
  if (!served) return usage("cannot write the port file");
  return 0;
}

// quillor-e2e-webapp: the local web app of the end-to-end stack as a program.
//
//   quillor-e2e-webapp --port-file F [--requests FILE] [--exit-after SECONDS]
//                      [--account-url URL [--user EMAIL]]
//
// Serves the local web app page (at / and at /follow) on an ephemeral port of 127.0.0.1, writes
// "http://127.0.0.1:N/" to the port file once it listens, appends every request target it answered
// to --requests (one line each), and stops by itself after --exit-after seconds (default 3600) or
// on SIGINT/SIGTERM. With --account-url it answers the app's activation routes and confirms codes
// at that local account service (POST /test/confirm); --user signs the app's user in from the
// start, and POST /test/session {"email": ...} or {"loggedIn": false} signs it in or out later.

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_page.hpp"
#include "http_test_server.hpp"
#include "net/http_client.hpp"
#include "webapp_server.hpp"

namespace {

int usage(const std::string& why) {
  std::cerr << "quillor-e2e-webapp: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string port_file, requests_file, account_url, user;
  long exit_after = 3600;
  if (auto error = quillor::testing::read_program_flags(args,
                                                        {{"--port-file", &port_file},
                                                         {"--requests", &requests_file},
                                                         {"--account-url", &account_url},
                                                         {"--user", &user}},
                                                        exit_after))
    return usage(*error);
  if (port_file.empty()) return usage("--port-file is required");

  quillor::testing::WebAppServer server;
  // At /follow the page keeps asking for the app's session, so the desktop follows its user.
  for (const char* path : {"/", "/follow"}) server.set_html(path, quillor::e2e::kWebAppPage);
  for (const char* path : {"/report/state", "/report/ready", "/report/bridge", "/report/auth"})
    server.set_html(path, "ok");
  if (!account_url.empty()) {
    auto client = quillor::net::make_curl_http_client();
    server.enable_activation(
        [client, account_url](const std::string& code, const std::string& email) {
          quillor::net::HttpRequest request;
          request.method = quillor::net::HttpMethod::Post;
          request.url = account_url + "/test/confirm";
          request.headers = {{"Content-Type", "application/json"}};
          request.body = nlohmann::json({{"code", code}, {"email", email}}).dump();
          auto answer = client->send(request);
          return answer.ok() && answer->status == 200;
        });
    if (!user.empty()) server.sign_in(user);
  }
  std::size_t written = 0;
  const bool served = quillor::testing::run_test_server_program(
      port_file, server.origin() + "/", std::chrono::seconds(exit_after), [&] {
        if (requests_file.empty()) return;
        const auto all = server.requests();
        if (all.size() == written) return;
        std::ofstream out(requests_file, std::ios::app);
        for (; written < all.size(); ++written) out << all[written] << "\n";
      });
  if (!served) return usage("cannot write the port file");
  return 0;
}

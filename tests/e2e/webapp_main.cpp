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

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e_page.hpp"
#include "net/http_client.hpp"
#include "webapp_server.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

int usage(const std::string& why) {
  std::cerr << "quillor-e2e-webapp: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string port_file, requests_file, account_url, user;
  long exit_after = 3600;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage(args[i] + " needs a value");
    const std::string& flag = args[i];
    const std::string& value = args[++i];
    if (flag == "--port-file")
      port_file = value;
    else if (flag == "--requests")
      requests_file = value;
    else if (flag == "--account-url")
      account_url = value;
    else if (flag == "--user")
      user = value;
    else if (flag == "--exit-after") {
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
  {
    const std::string tmp = port_file + ".tmp";
    std::ofstream out(tmp, std::ios::trunc);
    out << server.origin() << "/\n";
    out.close();
    if (!out || std::rename(tmp.c_str(), port_file.c_str()) != 0)
      return usage("cannot write the port file");
  }
  std::cout << "serving " << server.origin() << "/" << std::endl;

  std::size_t written = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(exit_after);
  while (!g_stop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (requests_file.empty()) continue;
    const auto all = server.requests();
    if (all.size() == written) continue;
    std::ofstream out(requests_file, std::ios::app);
    for (; written < all.size(); ++written) out << all[written] << "\n";
  }
  return 0;
}

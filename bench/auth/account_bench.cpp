// Account request figures on loopback against the local account service:
//   profile_lookup_http_ms / profile_lookup_https_ms: one get_profile off the runtime's workers
//     (blocking pool), a new connection each time (median of 50)
//   offload_overhead_us: the same request through the blocking pool minus inline (median)
//   worker_timer_lateness_ms: how late a 10 ms timer on the single runtime worker fires while 4
//     profile lookups wait 200 ms each for the service (max of 20 timers): the pool keeps the
//     workers free; worker_timer_lateness_inline_ms: the same with the requests run inline
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "account_service.hpp"

// Replies name only the members that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "auth/auth_state.hpp"
#include "auth/profile_lookup.hpp"
#include "auth/tokens.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using quillor::testing::AccountService;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::filesystem::path temp_dir() {
  std::random_device rd;
  auto p =
      std::filesystem::temp_directory_path() / ("quillor-account-bench-" + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

// Runs one get_profile on the runtime and waits for it.
double lookup_ms(quillor::Runtime& rt, quillor::auth::AuthState& state) {
  std::promise<bool> done;
  const auto start = Steady::now();
  rt.spawn([&]() -> quillor::Task<void> {
    auto r = co_await quillor::auth::get_profile(state);
    done.set_value(r.ok());
  });
  if (!done.get_future().get()) std::fprintf(stderr, "lookup failed\n");
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

std::shared_ptr<quillor::auth::AuthState> state_for(const std::filesystem::path& dir,
                                                    const std::string& base,
                                                    quillor::auth::Offload offload) {
  auto s = std::make_shared<quillor::auth::AuthState>(
      dir, base,
      quillor::auth::ServiceClient(quillor::net::make_curl_http_client(),
                                   quillor::auth::ACCOUNT_REQUEST_TIMEOUT, std::move(offload)));
  (void)quillor::auth::store_token(dir / "tokens.json", "accessToken", "bench-token");
  return s;
}

}  // namespace

int main() {
  const auto dir = temp_dir();
  quillor::Runtime rt(1, 4);
  AccountService http;
  AccountService https(AccountService::Transport::Https, dir / "tls");
  ::setenv("SSL_CERT_FILE", https.ca_file().c_str(), 1);
  for (auto* s : {&http, &https})
    s->script("GET", "/v1/profile", AccountService::Reply{.body = R"({"email":"b@x"})"});

  auto pooled_http = state_for(dir / "a", http.base_url(), quillor::auth::offload_to(rt));
  auto pooled_https = state_for(dir / "b", https.base_url(), quillor::auth::offload_to(rt));
  auto inline_http = state_for(dir / "c", http.base_url(), {});
  std::vector<double> a, b, c;
  for (int i = 0; i < 50; ++i) {
    a.push_back(lookup_ms(rt, *pooled_http));
    b.push_back(lookup_ms(rt, *pooled_https));
    c.push_back(lookup_ms(rt, *inline_http));
  }
  std::printf("profile_lookup_http_ms: %.3f ms\n", median(a));
  std::printf("profile_lookup_https_ms: %.3f ms\n", median(b));
  std::printf("offload_overhead_us: %.1f us\n", (median(a) - median(c)) * 1000.0);

  http.script("GET", "/v1/profile",
              AccountService::Reply{.body = R"({"email":"b@x"})", .delay = 200ms});
  // How late 10 ms timers on the one worker fire while 4 slow lookups run.
  auto worst_lateness = [&](quillor::auth::AuthState& state) {
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i) {
      rt.spawn([&]() -> quillor::Task<void> {
        (void)co_await quillor::auth::get_profile(state);
        ++finished;
      });
    }
    double worst = 0;
    for (int i = 0; i < 20; ++i) {
      std::promise<double> late;
      const auto due = Steady::now() + 10ms;
      rt.spawn([&]() -> quillor::Task<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        t.expires_at(due);
        co_await t.async_wait(boost::asio::use_awaitable);
        late.set_value(std::chrono::duration<double, std::milli>(Steady::now() - due).count());
      });
      worst = std::max(worst, late.get_future().get());
    }
    while (finished < 4) std::this_thread::sleep_for(5ms);
    return worst;
  };
  std::printf("worker_timer_lateness_ms: %.3f ms\n", worst_lateness(*pooled_http));
  std::printf("worker_timer_lateness_inline_ms: %.3f ms\n", worst_lateness(*inline_http));
  rt.shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}

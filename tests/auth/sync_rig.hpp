#pragma once
// A configuration directory, a token file and the sync link over the fake HTTPS client, with a
// caller that holds every request for a virtual delay so that tests can overlap tasks.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "auth/http_caller.hpp"
#include "auth/sync_envelope.hpp"
#include "auth/sync_transport.hpp"
#include "fakes/http_client_fake.hpp"
#include "runtime/clock.hpp"
#include "runtime/files.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace quillor::testing {

class SyncTempDir {
 public:
  SyncTempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("quillor-sync-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~SyncTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Answers after `delay` of the clock's time, then from the client.
class DelayedCaller final : public auth::HttpCaller {
 public:
  DelayedCaller(Clock& clock, std::shared_ptr<net::HttpClient> client,
                std::chrono::milliseconds delay)
      : clock_(clock), client_(std::move(client)), delay_(delay) {}
  Task<Result<net::HttpResponse>> send(const net::HttpRequest& request) override {
    co_await clock_.sleep_for(delay_);
    co_return client_->send(request);
  }

 private:
  Clock& clock_;
  std::shared_ptr<net::HttpClient> client_;
  std::chrono::milliseconds delay_;
};

struct SyncRig {
  SyncTempDir dir;
  boost::asio::io_context io;
  ManualClock clock{io};
  std::shared_ptr<fakes::HttpClientFake> http = std::make_shared<fakes::HttpClientFake>();
  std::filesystem::path tokens_path = dir.path() / "tokens.json";
  std::filesystem::path config_dir = dir.path() / "config";
  // Requests answered one second of virtual time after they were sent; the caches name their
  // account by the rig's token file.
  auth::SyncLink link{std::make_shared<auth::SyncCaches>(config_dir, tokens_path),
                      "http://127.0.0.1:9",
                      std::make_shared<DelayedCaller>(clock, http, std::chrono::seconds(1))};

  void sign_in(const std::string& token = "tok") {
    ASSERT_TRUE(write_file_atomically(tokens_path,
                                      "{\"accessToken\":" + OrderedJson(token).dump() + "}", 0600)
                    .ok());
  }

  template <class T>
  void put_cache(std::string_view kind, const auth::Versioned<T>& list) {
    std::filesystem::create_directories(config_dir);
    ASSERT_TRUE(write_file_atomically(auth::cache_path(config_dir, kind),
                                      auth::write_versioned(list, auth::JsonLayout::Pretty))
                    .ok());
  }
  std::optional<std::string> cache_text(std::string_view kind) const {
    auto text = read_file(auth::cache_path(config_dir, kind));
    if (!text) return std::nullopt;
    return *text;
  }

  // Runs the task made by `make` to its end in virtual time (at most `limit`).
  template <class F>
  auto run(F make, std::chrono::seconds limit = std::chrono::seconds(60)) {
    using T = typename decltype(make())::value_type;
    std::optional<T> out;
    Spawner::spawn(io.get_executor(),
                   [&out, &make]() -> Task<void> { out.emplace(co_await make()); });
    clock.run_until_idle();
    for (auto waited = std::chrono::seconds(0); !out && waited < limit;
         waited += std::chrono::seconds(1)) {
      clock.advance(std::chrono::seconds(1));
    }
    EXPECT_TRUE(out.has_value()) << "the task did not finish";
    return out;
  }
  template <class F>
  bool run_void(F make, std::chrono::seconds limit = std::chrono::seconds(60)) {
    bool done = false;
    Spawner::spawn(io.get_executor(), [&done, &make]() -> Task<void> {
      co_await make();
      done = true;
    });
    clock.run_until_idle();
    for (auto waited = std::chrono::seconds(0); !done && waited < limit;
         waited += std::chrono::seconds(1)) {
      clock.advance(std::chrono::seconds(1));
    }
    EXPECT_TRUE(done) << "the task did not finish";
    return done;
  }
};

// Runs the task made by `make` until nothing but the clock could move it on; whether it finished.
template <class F>
bool run_until_idle(boost::asio::io_context& io, ManualClock& clock, F make) {
  bool done = false;
  Spawner::spawn(io.get_executor(), [&done, &make]() -> Task<void> {
    co_await make();
    done = true;
  });
  clock.run_until_idle();
  return done;
}

// Log lines without their time stamp ("INFO target: text").
inline std::vector<std::string> log_texts(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const auto cut = line.find("  ");
    out.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
  }
  return out;
}

// The request's body as JSON (null when it has none or it does not parse).
inline OrderedJson body_json(const net::HttpRequest& r) {
  if (!r.body) return nullptr;
  auto parsed = parse_json_strict(*r.body);
  return parsed ? parsed->value : OrderedJson(nullptr);
}

inline std::string header(const net::HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

}  // namespace quillor::testing

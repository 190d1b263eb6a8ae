#pragma once
// The account state over a temporary configuration directory, a scripted HTTP client or a real
// one, a fake of the shell and virtual time: what the account tests share.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "auth/account_shell.hpp"
#include "auth/auth_state.hpp"
#include "auth/web_session.hpp"
#include "fakes/http_client_fake.hpp"
#include "runtime/clock.hpp"

namespace quillor::testing {

class AccountTempDir {
 public:
  AccountTempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("quillor-account-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~AccountTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The shell as the sign-in sees it: a web-app view with a committed origin that a test sets, the
// scripts handed to it and the statuses emitted.
class AccountShellFake final : public auth::AccountShell {
 public:
  bool has_web_app_view() override {
    std::lock_guard lock(mutex_);
    return view_present;
  }
  std::optional<std::string> web_app_committed_origin() override {
    std::lock_guard lock(mutex_);
    return committed_origin;
  }
  Result<void> evaluate_in_web_app(const std::string& script) override {
    std::lock_guard lock(mutex_);
    scripts.push_back(script);
    if (evaluate_error) return Err(*evaluate_error);
    return Ok();
  }
  void emit_auth_status(const auth::AuthStatus& status) override {
    std::lock_guard lock(mutex_);
    statuses.push_back(status);
  }
  std::vector<auth::AuthStatus> emitted() const {
    std::lock_guard lock(mutex_);
    return statuses;
  }
  std::vector<std::string> evaluated() const {
    std::lock_guard lock(mutex_);
    return scripts;
  }

  // Set before the test runs the task.
  bool view_present = true;
  std::optional<std::string> committed_origin = std::string(kAppOrigin);
  std::optional<std::string> evaluate_error;
  static constexpr const char* kAppOrigin = "https://app.example";

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> scripts;
  std::vector<auth::AuthStatus> statuses;
};

inline constexpr const char* kFakeBaseUrl = "https://account.example";

// Account state on the scripted client, requests inline, in virtual time.
struct AccountRig {
  AccountTempDir dir;
  boost::asio::io_context io;
  ManualClock clock{io};
  std::shared_ptr<fakes::HttpClientFake> http = std::make_shared<fakes::HttpClientFake>();
  std::shared_ptr<auth::AuthState> auth = std::make_shared<auth::AuthState>(
      dir.path(), kFakeBaseUrl, auth::ServiceClient(http, auth::ACCOUNT_REQUEST_TIMEOUT));
  std::shared_ptr<AccountShellFake> shell = std::make_shared<AccountShellFake>();

  auth::AccountContext context() {
    return auth::AccountContext{auth, shell, &clock, io.get_executor(),
                                AccountShellFake::kAppOrigin};
  }
  std::filesystem::path tokens() const { return dir.path() / "tokens.json"; }
  std::filesystem::path profile() const { return dir.path() / "auth.json"; }
};

}  // namespace quillor::testing

// The synced caches belong to the account that fetched them. Every way the desktop leaves an
// account removes them together with its token, and the next account's first sync never sends
// the previous account's lists under its own token. On real files in one configuration
// directory, with the account state and the sync link sharing its caches as the program has them.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account_fixture.hpp"
#include "auth/lists.hpp"
#include "auth/local_auth.hpp"
#include "auth/session_loop.hpp"
#include "auth/sync_envelope.hpp"
#include "auth/tokens.hpp"
#include "auth/web_session.hpp"
#include "runtime/files.hpp"
#include "sync_rig.hpp"

namespace quillor::testing {
namespace {

namespace fs = std::filesystem;
using auth::Snippet;
using auth::Versioned;
using auth::WordlistEntry;
using fakes::HttpClientFake;
using namespace std::chrono_literals;

const Versioned<Snippet> kAnnSnippets{5, {{"ua", "utan anmärkning", "Ann"}}};
const Versioned<WordlistEntry> kAnnWords{5, {{"Annsterm", 3.0}}};
const Versioned<Snippet> kBoSnippets{2, {{"bt", "blodtryck", "Bo"}}};
const Versioned<WordlistEntry> kBoWords{2, {{"Bosterm", 1.5}}};
constexpr const char* kSettingsText = R"({"language":"sv"})";

// The account state and, on its caches, the sync link of one configuration directory.
struct SwitchRig : AccountRig {
  auth::SyncLink link{auth->synced_caches(), kFakeBaseUrl, auth::make_inline_caller(http)};

  void sign_in(const std::string& token, const std::string& email) {
    ASSERT_TRUE(auth::store_token(tokens(), "accessToken", token).ok());
    auth::save_profile_cache(*auth, {email});
  }
  // Ann signed in with her lists and settings copy cached, and the device's own settings file.
  void ann_with_lists() {
    sign_in("ann-token", "ann@clinic.se");
    link.caches.save("snippets", kAnnSnippets);
    link.caches.save("wordlist", kAnnWords);
    link.caches.save("settings", Versioned<auth::SettingsElement>{5, {Json::parse(kSettingsText)}});
    ASSERT_TRUE(write_file_atomically(dir.path() / "settings.json", kSettingsText).ok());
  }
  // The web-session task with `action`, run to its end (a sign-in's device start fails).
  void apply(auth::WebSessionAction action) {
    auth::WebSessionGuards::Release busy(&auth->web_session());
    auto ctx = context();
    Spawner::spawn(io.get_executor(),
                   [&]() -> Task<void> { co_await auth::apply_web_session(ctx, action, busy); });
    clock.run_until_idle();
  }
  bool has(const char* name) const { return fs::exists(dir.path() / name); }
  // Runs a task to its end; requests answer at once.
  template <class F>
  void run(F make) {
    ASSERT_TRUE(run_until_idle(io, clock, make));
  }
};

Result<net::HttpResponse> logout_or_failed_start(const net::HttpRequest& r) {
  if (r.url.ends_with("/v1/session/logout")) return HttpClientFake::answer(204, "");
  return HttpClientFake::answer(500, "");
}

TEST(AccountSwitch, LeavingAnAccountRemovesItsSyncedListsAndKeepsTheDevicesSettings) {
  struct Row {
    const char* name;
    std::function<bool(SwitchRig&)> leave;  // answers whether the account was left
    bool left;
  };
  const Row rows[] = {
      {"the web app signs out",
       [](SwitchRig& rig) {
         rig.apply(auth::WebSessionAction::SignOut);
         return true;
       },
       true},
      {"the web app switches to another user",
       [](SwitchRig& rig) {
         rig.apply(auth::WebSessionAction::SwitchAccount);
         return true;
       },
       true},
      {"the service revoked the stored token",
       [](SwitchRig& rig) { return auth::clear_revoked_auth(*rig.auth, "ann-token"); }, true},
      {"the service revoked a token that a newer sign-in replaced",
       [](SwitchRig& rig) { return auth::clear_revoked_auth(*rig.auth, "older-token"); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SwitchRig rig;
    rig.http->set_handler(logout_or_failed_start);
    rig.ann_with_lists();
    rig.auth->set_pending_device_code("device-of-the-newer-sign-in");
    EXPECT_EQ(row.leave(rig), row.left);
    for (const char* file :
         {"tokens.json", "auth.json", "snippets.json", "wordlist.json", "settings-sync.json"}) {
      EXPECT_EQ(rig.has(file), !row.left) << file;
    }
    EXPECT_EQ(rig.auth->profile().email, row.left ? "" : "ann@clinic.se");
    EXPECT_EQ(rig.auth->pending_device_code().has_value(), !row.left);
    EXPECT_EQ(read_file(rig.dir.path() / "settings.json").value_or(""), kSettingsText)
        << "the device's own settings stay";
  }
}

TEST(AccountSwitch, TheNextAccountGetsItsOwnListsAndNeverSendsThePreviousOnes) {
  SwitchRig rig;
  rig.ann_with_lists();
  rig.http->set_handler([](const net::HttpRequest& r) -> Result<net::HttpResponse> {
    if (r.url.ends_with("/v1/sync/snippets") && r.method == net::HttpMethod::Get)
      return HttpClientFake::answer(200,
                                    auth::write_versioned(kBoSnippets, auth::JsonLayout::Compact));
    if (r.url.ends_with("/v1/sync/wordlist") && r.method == net::HttpMethod::Get)
      return HttpClientFake::answer(200,
                                    auth::write_versioned(kBoWords, auth::JsonLayout::Compact));
    return logout_or_failed_start(r);
  });
  // The web app's user becomes Bo: Ann is signed out, and Bo's sign-in stores his token.
  rig.apply(auth::WebSessionAction::SwitchAccount);
  rig.sign_in("bo-token", "bo@clinic.se");

  const std::optional<std::string> bo = "bo-token";
  rig.run([&] { return auth::sync_lists(bo, rig.link); });
  std::optional<OrderedJson> answered;
  rig.run([&]() -> Task<void> { answered = co_await auth::get_snippets(rig.link, rig.tokens()); });

  for (const auto& r : rig.http->requests()) {
    EXPECT_NE(r.method, net::HttpMethod::Put) << r.url << " carried " << r.body.value_or("");
  }
  EXPECT_EQ(rig.link.caches.load<Snippet>("snippets"), kBoSnippets);
  EXPECT_EQ(rig.link.caches.load<WordlistEntry>("wordlist"), kBoWords);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, auth::list_to_json(kBoSnippets.data));
}

}  // namespace
}  // namespace quillor::testing

// The real program on a shared clinic PC: the web app's user changes while the desktop holds the
// previous user's snippets and word list. The next account gets its own lists (in the caches and
// in the next dictation's "session.start"), the account service never receives the previous
// user's lists under the next user's token, and a sync under way when the web app signs out
// writes nothing of the previous user afterwards. The local account service keeps each user's
// lists apart; the session loop's pause is one second.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace quillor::e2e {
namespace {

namespace tg = quillor::test_gateway;
using nlohmann::ordered_json;

const std::string kAnn = "ann@clinic.se";
const std::string kBo = "bo@clinic.se";
// Ann's lists carry texts that appear nowhere else, so any request or file holding them shows.
const char* kAnnSnippets =
    R"({"version":5,"data":[{"trigger":"ua","expansion":"Anns egen anmärkning","label":""}]})";
const char* kAnnWords = R"({"version":5,"data":[{"term":"Annostatin","weight":3.0}]})";
const char* kBoSnippets =
    R"({"version":2,"data":[{"trigger":"bt","expansion":"blodtryck","label":""}]})";
const char* kBoWords = R"({"version":2,"data":[{"term":"Bosartan","weight":1.0}]})";

bool holds_anns(const std::string& text) {
  return text.find("Anns egen") != std::string::npos ||
         text.find("Annostatin") != std::string::npos;
}

class AccountSwitchE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = std::make_unique<Stack>();
    ASSERT_EQ(stack_->unavailable(), "") << "the end-to-end stack cannot run here";
    stack_->start_account_service();
    auto& service = stack_->account();
    ann_token_ = service.issue_token(kAnn);
    Config config;
    config.access_token = ann_token_;
    stack_->write_config(config);
    const fs::path dir = stack_->config_dir();
    write_file(dir / "auth.json", nlohmann::json{{"email", kAnn}}.dump());
    write_file(dir / "snippets.json", kAnnSnippets);
    write_file(dir / "wordlist.json", kAnnWords);
    // Ann's copies on the service equal her caches; Bo's are older than Ann's caches.
    service.set_account_sync_copy(kAnn, "snippets", kAnnSnippets);
    service.set_account_sync_copy(kAnn, "wordlist", kAnnWords);
    service.set_account_sync_copy(kBo, "snippets", kBoSnippets);
    service.set_account_sync_copy(kBo, "wordlist", kBoWords);
    stack_->web().sign_in(kAnn);
    stack_->set_program_env("QUILLOR_SESSION_PASS_SECONDS", "1");
  }

  bool signed_in_as(const std::string& email) {
    return poll_until(
        [&] {
          const auto statuses = stack_->auth_statuses();
          return !statuses.empty() &&
                 statuses.back() == nlohmann::json{{"loggedIn", true}, {"email", email}};
        },
        60s);
  }
  std::string token_in_file() {
    const auto tokens =
        nlohmann::json::parse(read_file(stack_->config_dir() / "tokens.json"), nullptr, false);
    return tokens.is_object() ? tokens.value("accessToken", "") : "";
  }
  bool caches_are(const char* snippets, const char* words) {
    const fs::path dir = stack_->config_dir();
    return poll_until(
        [&] {
          const auto s = nlohmann::json::parse(read_file(dir / "snippets.json"), nullptr, false);
          const auto w = nlohmann::json::parse(read_file(dir / "wordlist.json"), nullptr, false);
          return s == nlohmann::json::parse(snippets) && w == nlohmann::json::parse(words);
        },
        30s, 20ms);
  }
  // Every request that reached the service with `token`, none of them carrying Ann's lists.
  void expect_nothing_of_anns_under(const std::string& token) {
    for (const auto& r : stack_->account().requests()) {
      if (r.header("Authorization") != "Bearer " + token) continue;
      EXPECT_FALSE(holds_anns(r.body)) << r.method << " " << r.target << ": " << r.body;
    }
    EXPECT_EQ(stack_->account().account_sync_copy(kBo, "snippets"), kBoSnippets);
    EXPECT_EQ(stack_->account().account_sync_copy(kBo, "wordlist"), kBoWords);
  }

  std::unique_ptr<Stack> stack_;
  std::string ann_token_;
};

TEST_F(AccountSwitchE2e, TheNextUserGetsOnlyTheirOwnLists) {
  tg::GatewayOptions gateway;
  gateway.fallback = tg::ConnectionScript::echo_final("Blodtrycket är normalt.");
  ASSERT_TRUE(stack_->start_gateway(std::move(gateway)));
  ASSERT_TRUE(stack_->start_program()) << "the program did not load the local web app\n"
                                       << stack_->log();
  ASSERT_TRUE(stack_->wait_hotkey_registered()) << stack_->log();
  auto& service = stack_->account();
  // Ann's session is in its passes before the web app's user changes.
  ASSERT_TRUE(service.wait_for_requests("/v1/sync/wordlist", 2, 30s)) << stack_->log();

  stack_->web().sign_in(kBo);
  ASSERT_TRUE(signed_in_as(kBo)) << stack_->log();
  const std::string bo_token = token_in_file();
  ASSERT_NE(bo_token, "");
  ASSERT_NE(bo_token, ann_token_);
  ASSERT_TRUE(caches_are(kBoSnippets, kBoWords)) << "Bo's lists did not reach the caches\n"
                                                 << stack_->log();

  ASSERT_TRUE(stack_->start_target()) << "the target window did not get the focus";
  const std::size_t before = stack_->states().size();
  stack_->x().right_control(true);
  ASSERT_TRUE(stack_->wait_state_named(before, "listening")) << stack_->state_summary(before);
  EXPECT_TRUE(stack_->audio().play_into_microphone(swedish_speech()));
  stack_->x().right_control(false);
  EXPECT_TRUE(stack_->wait_state_named(before, "idle", 30s)) << stack_->state_summary(before);
  ASSERT_TRUE(
      stack_->gateway().wait_for([](const auto& c) { return !c.empty() && c[0].ended; }, 10s));
  const auto messages = text_messages(stack_->gateway().connections()[0]);
  ASSERT_FALSE(messages.empty());
  const ordered_json& start = messages.front();
  EXPECT_EQ(start["keyterms"], ordered_json::parse(R"(["Bosartan"])"));
  EXPECT_EQ(start["snippets"], ordered_json::parse(R"({"bt":"blodtryck"})"));

  expect_nothing_of_anns_under(bo_token);
}

TEST_F(AccountSwitchE2e, ASyncUnderWayWhenTheWebAppSignsOutWritesNothingOfTheUser) {
  auto& service = stack_->account();
  const fs::path dir = stack_->config_dir();
  // The sign-out's logout is held until the session loop's next snippet fetch is under way; that
  // fetch is held until the sign-out has removed the token, then answered with a newer copy of
  // Ann's lists, as another of her devices may just have stored.
  testing::AccountService::Reply logged_out;
  logged_out.status = 204;
  service.script("POST", "/v1/session/logout", logged_out);
  service.on_request("POST", "/v1/session/logout", [&] {
    const std::size_t fetches = service.requests_to("/v1/sync/snippets").size();
    service.set_account_sync_copy(
        kAnn, "snippets",
        R"({"version":9,"data":[{"trigger":"ua","expansion":"Anns egen anmärkning, ny","label":""}]})");
    service.set_account_sync_copy(kAnn, "wordlist",
                                  R"({"version":9,"data":[{"term":"Annostatin","weight":4.0}]})");
    service.on_request("GET", "/v1/sync/snippets", [&] {
      poll_until([&] { return !fs::exists(dir / "tokens.json"); }, 2s, 5ms);
    });
    service.wait_for_requests("/v1/sync/snippets", fetches + 1, 10s);
  });
  ASSERT_TRUE(stack_->start_program()) << "the program did not load the local web app\n"
                                       << stack_->log();
  ASSERT_TRUE(service.wait_for_requests("/v1/sync/wordlist", 2, 30s)) << stack_->log();

  stack_->web().sign_out();
  ASSERT_TRUE(poll_until([&] { return !fs::exists(dir / "tokens.json"); }, 60s)) << stack_->log();
  // The next user signs in; their first pass comes after the held one has ended.
  stack_->web().sign_in(kBo);
  ASSERT_TRUE(signed_in_as(kBo)) << stack_->log();
  const std::string bo_token = token_in_file();
  ASSERT_TRUE(caches_are(kBoSnippets, kBoWords)) << stack_->log();
  EXPECT_FALSE(holds_anns(read_file(dir / "settings-sync.json")));
  EXPECT_EQ(service.requests_to("/v1/session/logout").size(), 1u);

  expect_nothing_of_anns_under(bo_token);
}

}  // namespace
}  // namespace quillor::e2e

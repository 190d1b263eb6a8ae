// The account sync in the real program against the local account service: the snippets and word
// list that the service holds, before the program starts and while it runs, reach the next
// dictation's "session.start" at the local gateway; a session that the service revokes signs the
// running program out within one pass of its session loop. The loop's pause is shortened to one
// second through the program's environment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace quillor::e2e {
namespace {

namespace tg = quillor::test_gateway;
using nlohmann::ordered_json;

const std::string kEmail = "ann@clinic.se";

std::uint64_t cached_version(const fs::path& file) {
  const auto cache = nlohmann::json::parse(read_file(file), nullptr, false);
  if (!cache.is_object() || !cache.contains("version") || !cache["version"].is_number_unsigned())
    return 0;
  return cache["version"].get<std::uint64_t>();
}

class SyncE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = std::make_unique<Stack>();
    ASSERT_EQ(stack_->unavailable(), "") << "the end-to-end stack cannot run here";
    // The web app keeps its own session to itself: only the service decides who is signed in.
    stack_->start_account_service(Stack::AppSession::NotReported);
    token_ = stack_->account().issue_token(kEmail);
    Config config;
    config.access_token = token_;
    stack_->write_config(config);
    write_file(stack_->config_dir() / "auth.json", nlohmann::json{{"email", kEmail}}.dump());
    stack_->set_program_env("QUILLOR_SESSION_PASS_SECONDS", "1");
  }

  bool caches_at(std::uint64_t version) {
    return poll_until(
        [&] {
          return cached_version(stack_->config_dir() / "snippets.json") == version &&
                 cached_version(stack_->config_dir() / "wordlist.json") == version;
        },
        30s, 20ms);
  }

  // One push-to-talk dictation into the target window; the session.start it sent.
  ordered_json dictate(std::size_t connection) {
    const std::size_t before = stack_->states().size();
    stack_->x().right_control(true);
    if (!stack_->wait_state_named(before, "listening")) {
      stack_->x().right_control(false);
      ADD_FAILURE() << "no listening: " << stack_->state_summary(before);
      return {};
    }
    EXPECT_TRUE(stack_->audio().play_into_microphone(swedish_speech()));
    stack_->x().right_control(false);
    EXPECT_TRUE(stack_->wait_state_named(before, "idle", 30s)) << stack_->state_summary(before);
    EXPECT_TRUE(stack_->gateway().wait_for(
        [&](const auto& c) { return c.size() > connection && c[connection].ended; }, 10s));
    const auto connections = stack_->gateway().connections();
    if (connections.size() <= connection) return {};
    const auto messages = text_messages(connections[connection]);
    return messages.empty() ? ordered_json() : messages.front();
  }

  std::unique_ptr<Stack> stack_;
  std::string token_;
};

TEST_F(SyncE2e, ListsOnTheAccountServiceReachTheNextDictationsStart) {
  // Before the program starts: the service's copies are newer than the (missing) caches. Blank
  // and repeated triggers, equal weights and a missing weight are the builder's to resolve.
  stack_->account().set_sync_copy("snippets", R"({"version":3,"data":[
      {"trigger":"ua","expansion":"utan anmärkning","label":"Status"},
      {"trigger":"  ","expansion":"aldrig skickad"},
      {"trigger":"bt","expansion":"blodtryck"},
      {"trigger":"ua","expansion":"utan anmärkning i övrigt"}]})");
  stack_->account().set_sync_copy("wordlist", R"({"version":3,"data":[
      {"term":"Metformin","weight":1.0},
      {"term":"Waran","weight":3.5},
      {"term":"Dr. Öberg","weight":1},
      {"term":"Alvedon"}]})");
  tg::GatewayOptions gateway;
  gateway.fallback = tg::ConnectionScript::echo_final("Blodtrycket är normalt.");
  ASSERT_TRUE(stack_->start_gateway(std::move(gateway)));
  ASSERT_TRUE(stack_->start_program()) << "the program did not load the local web app\n"
                                       << stack_->log();
  ASSERT_TRUE(stack_->wait_hotkey_registered()) << stack_->log();
  ASSERT_TRUE(stack_->start_target()) << "the target window did not get the focus";
  ASSERT_TRUE(caches_at(3)) << "the session loop's first sync did not store the lists\n"
                            << stack_->log();

  const auto first = dictate(0);
  ASSERT_TRUE(first.is_object()) << stack_->log();
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "protocolVersion", "sessionId", "language",
                                            "mode", "style", "appCategory", "sampleRate",
                                            "encoding", "interimResults", "keyterms", "snippets"}));
  EXPECT_EQ(first["keyterms"],
            ordered_json::parse(R"(["Waran","Metformin","Dr. Öberg","Alvedon"])"))
      << "highest weight first, equal weights in list order";
  EXPECT_EQ(first["snippets"],
            ordered_json::parse(R"({"bt":"blodtryck","ua":"utan anmärkning i övrigt"})"))
      << "by trigger, blank triggers left out, the later of a repeated trigger";

  // While it runs: the lists change on another device; the next pass adopts them whole.
  stack_->account().set_sync_copy("snippets", R"({"version":4,"data":[
      {"trigger":"ua","expansion":"utan anmärkning"}]})");
  stack_->account().set_sync_copy("wordlist", R"({"version":4,"data":[
      {"term":"Waran","weight":0.5},{"term":"Ibuprofen","weight":2.0}]})");
  ASSERT_TRUE(caches_at(4)) << "a later pass did not adopt the newer lists\n" << stack_->log();

  const auto second = dictate(1);
  ASSERT_TRUE(second.is_object()) << stack_->log();
  EXPECT_EQ(second["keyterms"], ordered_json::parse(R"(["Ibuprofen","Waran"])"));
  EXPECT_EQ(second["snippets"], ordered_json::parse(R"({"ua":"utan anmärkning"})"));

  // Every sync request carried the device's token.
  for (const char* path : {"/v1/sync/settings", "/v1/sync/snippets", "/v1/sync/wordlist"}) {
    const auto requests = stack_->account().requests_to(path);
    EXPECT_FALSE(requests.empty()) << path;
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer " + token_) << path;
  }
  EXPECT_EQ(stack_->log().find(token_), std::string::npos) << "the token is never logged";
}

TEST_F(SyncE2e, ARevokedSessionSignsTheRunningProgramOutWithinOnePass) {
  ASSERT_TRUE(stack_->start_program()) << "the program did not load the local web app\n"
                                       << stack_->log();
  auto& service = stack_->account();
  // The loop is in its passes: the service has answered a session check (active).
  ASSERT_TRUE(service.wait_for_requests("/v1/session/check", 1, 30s)) << stack_->log();
  const fs::path tokens = stack_->config_dir() / "tokens.json";
  ASSERT_TRUE(fs::exists(tokens));
  EXPECT_EQ(stack_->log_count("device session revoked remotely"), 0u);

  const std::size_t checks_before = service.requests_to("/v1/session/check").size();
  const std::size_t statuses_before = stack_->auth_statuses().size();
  service.revoke(token_);

  // What the user sees: the web app's page told that the desktop is signed out.
  const nlohmann::json signed_out{{"loggedIn", false}, {"email", ""}};
  ASSERT_TRUE(poll_until(
      [&] {
        const auto statuses = stack_->auth_statuses();
        return statuses.size() > statuses_before && statuses.back() == signed_out;
      },
      30s))
      << stack_->log();
  // At most the check in flight when the session was revoked, and the next one.
  EXPECT_LE(service.requests_to("/v1/session/check").size(), checks_before + 1);
  EXPECT_FALSE(fs::exists(tokens));
  EXPECT_FALSE(fs::exists(stack_->config_dir() / "auth.json"));
  EXPECT_EQ(stack_->log_count("device session revoked remotely — logging out"), 1u);
  EXPECT_EQ(service.requests_to("/v1/session/logout").size(), 0u)
      << "the service ended the session itself";
  EXPECT_TRUE(stack_->program().running());
}

}  // namespace
}  // namespace quillor::e2e

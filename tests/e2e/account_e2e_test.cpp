// The real program against the local web app and account service: the desktop follows the web
// app's session by itself. Signing the app's user in makes it sign in by device code (the user
// code travels through the web-app view into the app's own route), switching the user switches
// it, signing the app out signs it out.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e_support.hpp"

namespace quillor::e2e {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string statuses_text(const std::vector<nlohmann::json>& statuses) {
  std::string out;
  for (const auto& s : statuses) out += s.dump() + " ";
  return out.empty() ? "(none)" : out;
}

bool last_status_is(Stack& stack, bool logged_in, const std::string& email) {
  const auto statuses = stack.auth_statuses();
  return !statuses.empty() &&
         statuses.back() == nlohmann::json{{"loggedIn", logged_in}, {"email", email}};
}

TEST(AccountE2e, TheDesktopFollowsTheWebAppsSession) {
  Stack stack;
  ASSERT_EQ(stack.unavailable(), "") << "the end-to-end stack cannot run here";
  Config config;
  config.token = false;
  stack.write_config(config);
  stack.start_account_service();
  stack.web().sign_in("ann@clinic.se");
  ASSERT_TRUE(stack.start_program()) << "the program did not load the local web app\n"
                                     << stack.log();
  const fs::path tokens = stack.config_dir() / "tokens.json";

  // Sign-in: device start, the code through the view into the app's route, polls, tokens.
  ASSERT_TRUE(poll_until([&] { return last_status_is(stack, true, "ann@clinic.se"); }, 60s))
      << statuses_text(stack.auth_statuses()) << "\n"
      << stack.log();
  EXPECT_TRUE(fs::exists(tokens));
  EXPECT_EQ(mode_of(tokens), 0600u);
  const auto issued = stack.account().user_codes();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(stack.web().activation_codes(), issued) << "the code reached the app's own route";
  const auto token = nlohmann::json::parse(read_file(tokens), nullptr, false);
  ASSERT_TRUE(token.is_object());
  EXPECT_EQ(token.value("accessToken", ""),
            testing::AccountService::make_access_token("ann@clinic.se"));
  EXPECT_TRUE(token.contains("refreshToken"));
  EXPECT_EQ(stack.log().find(token.value("accessToken", "")), std::string::npos)
      << "the token is never logged";
  EXPECT_EQ(stack.log().find(issued[0]), std::string::npos) << "the user code is never logged";
  EXPECT_EQ(stack.log_count("dictation signed in through the web app"), 1u);

  // Another user in the web app: sign-out, then a sign-in as that user.
  const std::size_t before_switch = stack.auth_statuses().size();
  stack.web().sign_in("bo@clinic.se");
  ASSERT_TRUE(poll_until([&] { return last_status_is(stack, true, "bo@clinic.se"); }, 60s))
      << statuses_text(stack.auth_statuses()) << "\n"
      << stack.log();
  const auto after_switch = stack.auth_statuses();
  ASSERT_GE(after_switch.size(), before_switch + 2);
  EXPECT_EQ(after_switch[before_switch], (nlohmann::json{{"loggedIn", false}, {"email", ""}}));
  EXPECT_EQ(stack.account().requests_to("/v1/session/logout").size(), 1u);

  // The web app signs out: so does the desktop.
  stack.web().sign_out();
  ASSERT_TRUE(poll_until([&] { return last_status_is(stack, false, ""); }, 60s))
      << statuses_text(stack.auth_statuses()) << "\n"
      << stack.log();
  EXPECT_FALSE(fs::exists(tokens));
  EXPECT_FALSE(fs::exists(stack.config_dir() / "auth.json"));
  EXPECT_EQ(stack.account().requests_to("/v1/session/logout").size(), 2u);
  EXPECT_EQ(stack.log_count("dictation signed out: the web app is signed out"), 1u);
}

}  // namespace
}  // namespace quillor::e2e

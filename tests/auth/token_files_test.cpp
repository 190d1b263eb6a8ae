/*
 * Checks how the desktop keeps its sign-in data in real files under a temporary directory: storing
 * a token in a JSON file, reading and saving the cached profile, clearing both, and taking the
 * status snapshot from them. Table rows that touch files build a new directory, so none sees what
 * another left. File contents are compared byte for byte and permissions as octal modes, so the
 * exact JSON layout is part of what is fixed here. The last two tests need no files: they feed
 * hand-built tokens to the claims decoder and override values to the base URL rule.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "account_fixture.hpp"
#include "auth/auth_status.hpp"
#include "auth/jwt_claims.hpp"
#include "auth/local_auth.hpp"
#include "auth/service_client.hpp"
#include "auth/tokens.hpp"
#include "injection/log_capture.hpp"
#include "runtime/files.hpp"

namespace quillor::testing {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, so
// comparing with non-empty text also proves that the file is there.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mask keeps the permission, set-id and sticky bits and drops the file type. A failed stat
// gives 0, which never equals the 0600 or 0700 the tests expect, so a missing file fails the
// check.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ASSERT_TRUE returns from the function it stands in, which must therefore be void. A failure here
// marks the test as failed but does not stop the caller.
void put(const fs::path& p, const std::string& text, unsigned mode = 0644) {
  ASSERT_TRUE(write_file_atomically(p, text, mode).ok());
}

TEST(StoreToken, WritesCompactSortedJsonKeepingOtherMembers) {
  struct Row {
    const char* name;
    std::optional<std::string> before;  // none: no file
    const char* key;
    const char* value;
    const char* after;
  };
  const Row rows[] = {
      {"no file", std::nullopt, "accessToken", "a1", R"({"accessToken":"a1"})"},
      {"unknown members kept and sorted", R"({"zeta":1,"accessToken":"old","b":[true,null]})",
       "accessToken", "new", R"({"accessToken":"new","b":[true,null],"zeta":1})"},
      {"a number as access token is left for another key", R"({"accessToken":5})", "refreshToken",
       "r", R"({"accessToken":5,"refreshToken":"r"})"},
      {"a value of another type is replaced", R"({"refreshToken":{"x":1}})", "refreshToken", "r",
       R"({"refreshToken":"r"})"},
      {"an array is replaced by an object", R"(["accessToken","a"])", "refreshToken", "r",
       R"({"refreshToken":"r"})"},
      {"damaged text starts afresh", R"({"accessToken":)", "accessToken", "a",
       R"({"accessToken":"a"})"},
      {"byte order, not code points", R"({"\u00e9":1,"z":2})", "A", "v",
       "{\"A\":\"v\",\"z\":2,\"\xc3\xa9\":1}"},
      {"empty value", R"({})", "accessToken", "", R"({"accessToken":""})"},
      {"quotes and control characters escaped", std::nullopt, "accessToken", "a\"b\\\n",
       R"({"accessToken":"a\"b\\\n"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AccountTempDir dir;
    const auto path = dir.path() / "tokens.json";
    // Seeded files get mode 0644 from put, so the 0600 check below covers tightening an existing
    // file as well as creating a new one.
    if (row.before) put(path, *row.before);
    ASSERT_TRUE(auth::store_token(path, row.key, row.value).ok());
    EXPECT_EQ(slurp(path), row.after);
    EXPECT_EQ(mode_of(path), 0600u);
  }
}

TEST(StoreToken, CreatesTheMissingDirectoryPrivateAndTheFile0600WhateverTheUmask) {
  AccountTempDir dir;
  // None of these three directory levels exists yet; the mode is checked for the innermost one.
  const auto config = dir.path() / "home" / ".config" / "com.quillor.dictate";
  // With umask 0 nothing is masked off, so the private modes below must come from what the code
  // asks for. The umask belongs to the whole process, so it is put back before an assertion can
  // return.
  const mode_t old_umask = ::umask(0);
  auto stored = auth::store_token(config / "tokens.json", "accessToken", "t");
  ::umask(old_umask);
  ASSERT_TRUE(stored.ok()) << stored.error().chain();
  EXPECT_EQ(mode_of(config), 0700u);
  EXPECT_EQ(mode_of(config / "tokens.json"), 0600u);
  EXPECT_EQ(auth::read_access_token(config / "tokens.json"), "t");

  // A token file left world-readable by some other writer is replaced by a private one.
  put(config / "tokens.json", R"({"accessToken":"t"})", 0644);
  ASSERT_TRUE(auth::store_token(config / "tokens.json", "refreshToken", "r").ok());
  EXPECT_EQ(mode_of(config / "tokens.json"), 0600u);
}

TEST(StoreToken, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  AccountTempDir dir;
  const auto path = dir.path() / "tokens.json";
  put(path, R"({"accessToken":"old"})", 0600);
  // Writing past the file size limit raises SIGXFSZ, which ends the process by default. Once
  // ignored, the write fails with an error that store_token can return.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tiny = saved;
  // Lowering just the soft limit lets the saved value be restored without privileges. At 100 bytes
  // it stops the 4000-character token, while the old file of 21 bytes lies well under it.
  tiny.rlim_cur = 100;
  setrlimit(RLIMIT_FSIZE, &tiny);
  auto stored = auth::store_token(path, "accessToken", std::string(4000, 'x'));
  // Restored before the assertions, since an early return would leave the limit in place for later
  // tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message(), "writing token fallback file");
  EXPECT_EQ(slurp(path), R"({"accessToken":"old"})");
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "tokens.json") << "no temporary file left behind";

  // A directory that cannot be made shows up as the same write failure.
  put(dir.path() / "file", "x");
  // A plain file stands where the directory should be, which blocks its creation for root too;
  // permission bits would not.
  auto blocked = auth::store_token(dir.path() / "file" / "tokens.json", "accessToken", "a");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "writing token fallback file");
}

// Each content is read by two routes, directly and through a newly built AuthState that is given
// the directory, and both must arrive at the same email.
TEST(ProfileCacheFile, ReadAtStart) {
  struct Row {
    const char* name;
    std::optional<std::string> content;
    const char* email;
  };
  // The whole text must be valid: trailing text, bytes that are not UTF-8 or a second email give
  // an empty email. Unknown members do not matter, even when repeated. A bad file looks the same
  // to the caller as a missing one.
  const Row rows[] = {
      {"no file", std::nullopt, ""},
      {"email", R"({"email":"a@b.se"})", "a@b.se"},
      {"other members ignored", R"({"name":"x","email":"a@b.se","n":[1]})", "a@b.se"},
      {"white space around", "\n {\"email\":\"a@b.se\"} \n", "a@b.se"},
      {"no email", R"({"name":"x"})", ""},
      {"null email", R"({"email":null})", ""},
      {"number email", R"({"email":3})", ""},
      {"email twice", R"({"email":"a@b.se","email":"c@d.se"})", ""},
      {"repeated other member is no matter", R"({"x":1,"x":2,"email":"a@b.se"})", "a@b.se"},
      {"array", R"(["email","a@b.se"])", ""},
      {"trailing text", R"({"email":"a@b.se"}x)", ""},
      {"not UTF-8", "{\"email\":\"a\xff\"}", ""},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AccountTempDir dir;
    if (row.content) put(dir.path() / "auth.json", *row.content);
    EXPECT_EQ(auth::read_profile_cache(dir.path() / "auth.json").email, row.email);
    auth::AuthState state(dir.path(), kFakeBaseUrl,
                          auth::ServiceClient(std::make_shared<fakes::HttpClientFake>(),
                                              auth::ACCOUNT_REQUEST_TIMEOUT));
    EXPECT_EQ(state.profile().email, row.email);
  }
}

TEST(ProfileCacheFile, SavedIndentedAndReplacedInMemoryEvenWhenTheWriteFails) {
  AccountRig rig;
  auth::save_profile_cache(*rig.auth, {"ann@clinic.se"});
  // Two-space indentation and no final newline, unlike the compact token file.
  EXPECT_EQ(slurp(rig.profile()), "{\n  \"email\": \"ann@clinic.se\"\n}");
  EXPECT_EQ(rig.auth->profile().email, "ann@clinic.se");
  EXPECT_EQ(mode_of(rig.profile()), 0600u);

  fs::remove(rig.profile());
  fs::create_directories(rig.profile());  // a directory in the way makes the write fail
  // Capturing starts after the successful save, so the single line counted below belongs to the
  // failing one.
  LogCapture logs;
  auth::save_profile_cache(*rig.auth, {"bo@clinic.se"});
  EXPECT_EQ(rig.auth->profile().email, "bo@clinic.se");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(
      lines[0].find("quillor_dictate_desktop::auth: failed writing auth cache: Is a directory"),
      std::string::npos)
      << lines[0];
}

TEST(ClearLocalAuth, ForgetsFilesProfileAndPendingCode) {
  for (const bool files_present : {true, false}) {
    SCOPED_TRACE(files_present ? "files present" : "no files");
    AccountRig rig;
    if (files_present) {
      ASSERT_TRUE(auth::store_token(rig.tokens(), "accessToken", "t").ok());
      auth::save_profile_cache(*rig.auth, {"ann@clinic.se"});
    }
    // Set in both runs, so the nullopt expected below is a real change even when there were no
    // files to delete.
    rig.auth->set_pending_device_code("device-1");
    auth::clear_local_auth(*rig.auth);
    EXPECT_FALSE(fs::exists(rig.tokens()));
    EXPECT_FALSE(fs::exists(rig.profile()));
    EXPECT_EQ(rig.auth->profile().email, "");
    EXPECT_EQ(rig.auth->pending_device_code(), std::nullopt);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(auth::auth_status(*rig.auth), (auth::AuthStatus{false, ""}));
  }
}

// The signed-in flag follows the token file and the email follows the cached profile, so a
// snapshot can be signed in without an email or signed out with one.
TEST(AuthStatusSnapshot, TokenFileAndCachedProfileAreReadIndependently) {
  AccountRig rig;
  EXPECT_EQ(auth::auth_status(*rig.auth), (auth::AuthStatus{false, ""}));
  put(rig.tokens(), R"({"accessToken":""})", 0600);
  EXPECT_EQ(auth::auth_status(*rig.auth), (auth::AuthStatus{true, ""})) << "empty token counts";
  auth::save_profile_cache(*rig.auth, {"ann@clinic.se"});
  EXPECT_EQ(auth::auth_status(*rig.auth), (auth::AuthStatus{true, "ann@clinic.se"}));
  fs::remove(rig.tokens());  // deleted by another program: no event, next snapshot says so
  EXPECT_EQ(auth::auth_status(*rig.auth), (auth::AuthStatus{false, "ann@clinic.se"}));
  // loggedIn comes before email, so this JSON is not sorted by key as the token file is.
  EXPECT_EQ(rig.auth->status().to_json().dump(), R"({"loggedIn":false,"email":"ann@clinic.se"})");
}

// Base64 with the URL-safe alphabet and no padding. n counts the low bits of the accumulator not
// yet written: each byte adds 8 and each character takes the top 6 of them. For "{}" (7B 7D) the
// groups are 30, 55 and, from the last 4 bits, 52, which gives "e30".
std::string b64url(std::string_view s) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int n = 0;
  for (char c : s) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    n += 8;
    while (n >= 6) out.push_back(abc[(bits >> (n -= 6)) & 63u]);
  }
  // One byte over a multiple of three leaves 2 bits, two bytes leave 4; zero bits fill the group
  // up to 6.
  if (n > 0) out.push_back(abc[(bits << (6 - n)) & 63u]);
  return out;
}

TEST(JwtClaims, DecodedFromTheSecondSegmentStrictly) {
  // "?>?~" makes bytes whose URL-safe and standard encodings differ.
  const std::string payload = R"({"email":"ann@clinic.se","k":"?>?~"})";
  const std::string url = b64url(payload);
  std::string standard = url;
  // The two alphabets differ just in characters 62 and 63, so swapping these turns one encoding
  // into the other.
  for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  ASSERT_NE(url, standard) << "the payload must exercise both alphabets";
  struct Row {
    const char* name;
    std::string token;
    std::optional<std::string> email;  // none: no claims
  };
  // The payload runs from the first full stop to the next one, or to the end. A refused token
  // gives no claims at all, not a partly decoded set. The row with the asterisk replaces the fifth
  // character, so the length stays the same.
  const Row rows[] = {
      {"three segments", "h." + url + ".sig", "ann@clinic.se"},
      {"one full stop: all the rest", "h." + url, "ann@clinic.se"},
      {"standard alphabet", "h." + standard + ".s", "ann@clinic.se"},
      {"no full stop", url, std::nullopt},
      {"padding refused", "h." + b64url(R"({"email":"a"})") + "=.s", std::nullopt},
      {"character outside the alphabet", "h." + url.substr(0, 4) + "*" + url.substr(5) + ".s",
       std::nullopt},
      {"mixed alphabets", "h." + url + "+/.s", std::nullopt},
      {"array payload", "h." + b64url("[1,2]") + ".s", std::nullopt},
      {"not JSON", "h." + b64url("hello") + ".s", std::nullopt},
      {"empty segment", "h..s", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto claims = auth::decode_jwt_claims(row.token);
    EXPECT_EQ(claims.has_value(), row.email.has_value());
    if (row.email) {
      EXPECT_EQ(auth::claim_string(claims, "email"), *row.email);
    }
  }
  // "e30" is "{}"; "e31" carries a set spare bit in its last character.
  EXPECT_TRUE(auth::decode_jwt_claims("h.e30.s").has_value());
  // The third character holds 4 data bits and 2 spare ones. "0" is 52 (110100) with spare bits 00;
  // "1" is 53 (110101) with 01. The data bits are equal, so just the spare bit makes the
  // difference.
  EXPECT_FALSE(auth::decode_jwt_claims("h.e31.s").has_value());
  // A claim of another type and missing claims both read as an empty string.
  EXPECT_EQ(auth::claim_string(auth::decode_jwt_claims("h." + b64url(R"({"email":7})")), "email"),
            "");
  EXPECT_EQ(auth::claim_string(std::nullopt, "email"), "");
}

TEST(AccountBaseUrl, OverrideRule) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    const char* expected;
  };
  // A value made of blanks, the wide space U+3000 included, counts as unset. The trimming serves
  // that test alone: a value that is used keeps its own blanks.
  const Row rows[] = {
      {"unset", std::nullopt, "https://builtin.example"},
      {"empty", "", "https://builtin.example"},
      {"blanks only", " \t\u3000", "https://builtin.example"},
      {"not UTF-8", "http://a\xff", "https://builtin.example"},
      {"kept exactly, untrimmed", " http://127.0.0.1:9/ ", " http://127.0.0.1:9/ "},
      {"trailing slash kept", "http://127.0.0.1:9/", "http://127.0.0.1:9/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(auth::resolve_account_base_url(row.value, "https://builtin.example"), row.expected);
  }
  EXPECT_TRUE(auth::builtin_account_url().starts_with("https://"));
  // Request paths begin with a slash and follow the base directly, so a final slash would be
  // doubled.
  EXPECT_FALSE(auth::builtin_account_url().ends_with("/"));
}

}  // namespace
}  // namespace quillor::testing

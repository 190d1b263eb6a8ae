/*
 * Checks app_config_dir_for against a table of environments, passed in as values so that the real
 * environment plays no part. The rows fix the order of fallbacks: an absolute XDG_CONFIG_HOME,
 * then a non-empty HOME with .config, then the user database's home with .config, and otherwise an
 * error.
 */
#include <gtest/gtest.h>

#include "app/config_dir.hpp"

namespace quillor {
namespace {

TEST(AppConfigDir, Fallbacks) {
  struct Row {
    const char* name;
    // In order: XDG_CONFIG_HOME, HOME and the user database's home; nullptr means unset.
    ConfigDirEnv env;
    const char* want;  // nullptr: fails
  } rows[] = {
      {"XDG_CONFIG_HOME absolute", {"/x/cfg", "/home/a", "/home/pw"}, "/x/cfg/com.quillor.dictate"},
      {"XDG_CONFIG_HOME relative is ignored", {"cfg", "/home/a", nullptr}, "/home/a/.config/com.quillor.dictate"},
      {"XDG_CONFIG_HOME empty is ignored", {"", "/home/a", nullptr}, "/home/a/.config/com.quillor.dictate"},
      {"HOME", {nullptr, "/home/a", "/home/pw"}, "/home/a/.config/com.quillor.dictate"},
      {"HOME empty uses the user database", {nullptr, "", "/home/pw"}, "/home/pw/.config/com.quillor.dictate"},
      {"HOME unset uses the user database", {nullptr, nullptr, "/home/pw"}, "/home/pw/.config/com.quillor.dictate"},
      {"no home at all", {nullptr, nullptr, nullptr}, nullptr},
      {"empty database entry", {nullptr, "", ""}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto dir = app_config_dir_for(row.env);
    if (row.want == nullptr) {
      // Asserted, not expected, because error() is read next.
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().message(), "no platform config directory");
    } else {
      ASSERT_TRUE(dir.ok());
      EXPECT_EQ(dir->string(), row.want);
    }
  }
}

}  // namespace
}  // namespace quillor

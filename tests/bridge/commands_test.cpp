// Command bodies on a command context of fakes: no shell, no display.

#include <gtest/gtest.h>

#include <string>

#include "bridge/commands.hpp"
#include "core/controller_rig.hpp"
#include "core/core.hpp"
#include "fakes/url_opener_fake.hpp"
#include "kit/command_answer.hpp"
#include "settings/settings_file.hpp"

namespace quillor::testing {
namespace {

using kit::Answer;
using kit::call_of;

// Core over the controller rig's fakes, as the program's wiring would hand it to the commands.
struct CommandRig {
  ControllerRig controller;
  bridge::CommandContext ctx;

  explicit CommandRig(Settings initial) {
    core::CoreInit init;
    init.settings_path = controller.dir.path() / "settings.json";
    init.settings = std::move(initial);
    ctx.core = std::make_shared<core::Core>(std::move(init));
    ctx.core->dictation = controller.core;
  }
};

TEST(CommandBodies, GetSettingsAnswersCoresRecord) {
  Settings settings;
  normalize_settings(settings);
  settings.hotkey = "ctrl+alt+d";
  CommandRig rig(settings);
  Answer a;
  auto call = call_of("get_settings", OrderedJson::object(), a);
  ASSERT_TRUE(bridge::dispatch(rig.ctx, call));
  ASSERT_TRUE(a.answered);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, settings_to_json(settings));
}

TEST(CommandBodies, SetSettingsSavesThroughTheControllerAndRefusesBadArguments) {
  Settings settings;
  normalize_settings(settings);
  CommandRig rig(settings);
  {
    SCOPED_TRACE("missing settings");
    Answer a;
    auto call = call_of("set_settings", OrderedJson::object(), a);
    ASSERT_TRUE(bridge::dispatch(rig.ctx, call));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body,
              "\"invalid args `settings` for command `set_settings`: command set_settings missing "
              "required key settings\"");
  }
  {
    SCOPED_TRACE("a valid record");
    Settings next = settings;
    next.hotkey = "ctrl+alt+k";
    Answer a;
    auto call = call_of("set_settings",
                        OrderedJson{{"settings", OrderedJson::parse(settings_to_json(next))}}, a);
    ASSERT_TRUE(bridge::dispatch(rig.ctx, call));
    ASSERT_TRUE(a.answered);
    EXPECT_TRUE(a.ok) << a.body;
    EXPECT_EQ(rig.controller.settings->copy().hotkey, "ctrl+alt+k");
    EXPECT_TRUE(std::filesystem::exists(rig.controller.dir.path() / "settings.json"));
  }
}

TEST(CommandBodies, WithoutSharedStateEveryStateCommandRefuses) {
  const bridge::CommandContext empty;
  for (const char* name : {"get_settings", "set_settings", "list_microphones",
                           "get_permission_status", "get_auth_status", "start_mic_preview"}) {
    SCOPED_TRACE(name);
    Answer a;
    auto call = call_of(name, OrderedJson::object(), a);
    ASSERT_TRUE(bridge::dispatch(empty, call));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body,
              fmt::format("\"invalid args `core` for command `{}`: state not managed\"", name));
  }
}

TEST(CommandBodies, OpenUrlHandsOnlyHttpAddressesToTheOpener) {
  struct Row {
    const char* name;
    OrderedJson args;
    std::optional<std::string> opener_failure;
    bool ok;
    std::string body;
    std::vector<std::string> opened;
  };
  const std::vector<Row> rows = {
      {"https",
       {{"url", "https://example.org/help"}},
       std::nullopt,
       true,
       "null",
       {"https://example.org/help"}},
      {"file",
       {{"url", "file:///etc/passwd"}},
       std::nullopt,
       false,
       "\"only http(s) URLs can be opened\"",
       {}},
      {"javascript",
       {{"url", "javascript:alert(1)"}},
       std::nullopt,
       false,
       "\"only http(s) URLs can be opened\"",
       {}},
      {"the opener fails",
       {{"url", "http://example.org/"}},
       "no browser",
       false,
       "\"no browser\"",
       {"http://example.org/"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto opener = std::make_shared<fakes::FakeUrlOpener>();
    if (row.opener_failure) opener->fail_with(*row.opener_failure);
    bridge::CommandContext ctx;
    ctx.urls = opener;
    Answer a;
    auto call = call_of("open_url", row.args, a);
    ASSERT_TRUE(bridge::dispatch(ctx, call));
    EXPECT_EQ(a.ok, row.ok);
    EXPECT_EQ(a.body, row.body);
    EXPECT_EQ(opener->opened(), row.opened);
  }
}

}  // namespace
}  // namespace quillor::testing

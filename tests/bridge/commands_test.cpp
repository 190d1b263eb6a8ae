// Command bodies on a command context of fakes: no shell, no display.

#include <gtest/gtest.h>

#include <string>

#include "bridge/commands.hpp"
#include "core/controller_rig.hpp"
#include "core/core.hpp"
#include "settings/settings_file.hpp"

namespace quillor::testing {
namespace {

struct Answer {
  bool ok = false;
  std::string body;
  bool answered = false;
};

host::CommandCall call_of(const std::string& command, OrderedJson args, Answer& answer) {
  host::CommandCall call;
  call.command = command;
  call.args = std::move(args);
  call.reply = host::Reply::make([&answer](bool ok, std::string body) {
    answer.ok = ok;
    answer.body = std::move(body);
    answer.answered = true;
  });
  return call;
}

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

}  // namespace
}  // namespace quillor::testing

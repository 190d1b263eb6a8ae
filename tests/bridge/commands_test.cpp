// Command bodies on a command context of fakes: no shell, no display.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "bridge/commands.hpp"
#include "core/controller_rig.hpp"
#include "core/core.hpp"
#include "fakes/url_opener_fake.hpp"
#include "host/command_request.hpp"
#include "kit/command_answer.hpp"
#include "kit/log_capture.hpp"
#include "kit/poll.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_file.hpp"

namespace quillor::testing {
namespace {

using kit::Answer;
using kit::call_of;

// Core over the controller rig's fakes, as the program's wiring would hand it to the commands.
struct CommandRig {
  // Must stay above ctx: members are built in order and destroyed in reverse, so the controller
  // exists when the constructor reads its directory and core, and outlives the context that uses
  // them.
  ControllerRig controller;
  bridge::CommandContext ctx;

  // Places settings.json in the controller's own directory. Both the path and the initial record
  // must be in init before it is moved into the core.
  explicit CommandRig(Settings initial) {
    core::CoreInit init;
    init.settings_path = controller.dir.path() / "settings.json";
    init.settings = std::move(initial);
    ctx.core = std::make_shared<core::Core>(std::move(init));
    // Joins the core to the controller, which is why the tests below read saved settings from
    // controller.settings and not from the core.
    ctx.core->dictation = controller.core;
  }
};

TEST(CommandBodies, GetSettingsAnswersCoresRecord) {
  Settings settings;
  // Brings the record into normal form before it is used both as the core's initial state and as
  // the expected answer.
  normalize_settings(settings);
  settings.hotkey = "ctrl+alt+d";
  CommandRig rig(settings);
  Answer a;
  auto call = call_of("get_settings", OrderedJson::object(), a);
  ASSERT_TRUE(bridge::dispatch(rig.ctx, call));
  // Separates a real reply from an Answer that was never filled in, whose other fields would say
  // nothing.
  ASSERT_TRUE(a.answered);
  EXPECT_TRUE(a.ok);
  // Compares text, not parsed values, so member order and spacing count as well.
  EXPECT_EQ(a.body, settings_to_json(settings));
}

// The first block sends no `settings` at all, the second a complete record in which just the
// hotkey differs from the current one.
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
    // The record goes through its own JSON writer and back through the parser, so the command
    // receives every member and not just the changed one.
    auto call = call_of("set_settings",
                        OrderedJson{{"settings", OrderedJson::parse(settings_to_json(next))}}, a);
    ASSERT_TRUE(bridge::dispatch(rig.ctx, call));
    ASSERT_TRUE(a.answered);
    EXPECT_TRUE(a.ok) << a.body;
    // Reads the controller's copy, which shows that the new hotkey reached the live settings; the
    // next check covers the file. That one looks at existence, not at content.
    EXPECT_EQ(rig.controller.settings->copy().hotkey, "ctrl+alt+k");
    EXPECT_TRUE(std::filesystem::exists(rig.controller.dir.path() / "settings.json"));
  }
}

TEST(CommandBodies, WithoutSharedStateEveryStateCommandRefuses) {
  const bridge::CommandContext empty;
  // `set_settings` gets no `settings` argument here and still answers about `core`, so it checks
  // its state before its arguments. `auth_web_session` does it the other way round, as the
  // dispatcher tests show.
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
    // The rows write this as {{"url", "..."}}: the JSON library turns a list of pairs that each
    // begin with a string into an object, here with the single key `url`.
    OrderedJson args;
    // When set, the fake opener fails with this text; nullopt leaves it working.
    std::optional<std::string> opener_failure;
    bool ok;
    std::string body;
    std::vector<std::string> opened;
  };
  // A success answers JSON null. In the last row the address is listed as opened although the
  // opener fails: it was handed over, and the opener's own error text became the reply.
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
    // A new opener for each row, so that opened() holds nothing from an earlier one.
    auto opener = std::make_shared<fakes::FakeUrlOpener>();
    if (row.opener_failure) opener->fail_with(*row.opener_failure);
    // Sets no core, because open_url works with the opener alone.
    bridge::CommandContext ctx;
    ctx.urls = opener;
    Answer a;
    auto call = call_of("open_url", row.args, a);
    ASSERT_TRUE(bridge::dispatch(ctx, call));
    EXPECT_EQ(a.ok, row.ok);
    EXPECT_EQ(a.body, row.body);
    // For the refused schemes this list must be empty: an error reply alone would not prove that
    // the address was held back.
    EXPECT_EQ(opener->opened(), row.opened);
  }
}

TEST(CommandBodies, OnlyTheExactNameIsHandled) {
  const bridge::CommandContext empty;
  // Rules out case folding, trimming at either end, prefix matching and the empty name. The last
  // entry has the form of a plugin command, which this table does not handle either.
  for (const char* name : {"App_info", "APP_INFO", "app_info ", "app_infos", " app_info",
                           "ehr_Transfer", "open_url\n", "", "plugin:event|listen"}) {
    SCOPED_TRACE(name);
    Answer a;
    auto call = call_of(name, OrderedJson::object(), a);
    EXPECT_FALSE(bridge::dispatch(empty, call));
    // An unknown name leaves the call unanswered, so the caller can still reply to it.
    EXPECT_FALSE(a.answered);
  }
}

TEST(CommandBodies, AppInfoNamesThisPlatform) {
  // Unlike the state commands above, app_info answers on an empty context.
  const bridge::CommandContext empty;
  Answer a;
  auto call = call_of("app_info", OrderedJson::object(), a);
  ASSERT_TRUE(bridge::dispatch(empty, call));
  ASSERT_TRUE(a.ok);
  auto answer = OrderedJson::parse(a.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  // Pins names and order, but not the value of updateReady, so the result does not depend on
  // whether set_update_ready has run before.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "platform", "updateReady"}));
  EXPECT_EQ(answer["platform"], "linux");
}

TEST(CommandBodies, OpenPermissionSettingsOpensNothingAndAnswersNull) {
  struct Row {
    const char* name;
    OrderedJson args;
    bool ok;
    std::string body;
  };
  // The panel's text has no influence: a known name, other capitals and a string shaped like a
  // shell command all get null. Just a missing or wrongly typed `panel` is refused.
  const std::vector<Row> rows = {
      {"microphone", {{"panel", "microphone"}}, true, "null"},
      {"Microphone in capitals", {{"panel", "Microphone"}}, true, "null"},
      {"an unknown panel", {{"panel", "x; rm -rf ~"}}, true, "null"},
      {"without panel", OrderedJson::object(), false,
       "\"invalid args `panel` for command `open_permission_settings`: command "
       "open_permission_settings missing required key panel\""},
      {"panel not a string",
       {{"panel", true}},
       false,
       "\"invalid args `panel` for command `open_permission_settings`: invalid type: a boolean, "
       "expected a string\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto opener = std::make_shared<fakes::FakeUrlOpener>();
    bridge::CommandContext ctx;
    // An opener must be present for the last check to mean anything: the command could have used
    // it and did not.
    ctx.urls = opener;
    Answer a;
    auto call = call_of("open_permission_settings", row.args, a);
    ASSERT_TRUE(bridge::dispatch(ctx, call));
    EXPECT_EQ(a.ok, row.ok);
    EXPECT_EQ(a.body, row.body);
    EXPECT_TRUE(opener->opened().empty());
  }
}

TEST(CommandBodies, AKeyGivenTwiceIsRefusedAndChangesNothing) {
  Settings settings;
  normalize_settings(settings);
  CommandRig rig(settings);
  Settings next = settings;
  next.hotkey = "ctrl+alt+k";
  const auto record = OrderedJson::parse(settings_to_json(next));
  struct Row {
    const char* name;
    const char* command;
    OrderedJson args;
    std::vector<std::string> repeated;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"settings twice",
       "set_settings",
       {{"settings", record}},
       {"/settings"},
       "\"invalid args `settings` for command `set_settings`: duplicate field `settings`\""},
      {"a string argument twice",
       "describe_hotkey",
       {{"hotkey", "ctrl+a"}},
       {"/hotkey"},
       "\"invalid args `hotkey` for command `describe_hotkey`: duplicate field `hotkey`\""},
      // Every reader refuses a repeated key before its other checks, in its own key order.
      {"a required string",
       "open_url",
       {{"url", "https://a.se/"}},
       {"/url"},
       "\"invalid args `url` for command `open_url`: duplicate field `url`\""},
      {"an optional string",
       "ehr_get_active",
       {{"preferredEhr", nullptr}},
       {"/preferredEhr"},
       "\"invalid args `preferredEhr` for command `ehr_get_active`: duplicate field "
       "`preferredEhr`\""},
      {"a list",
       "put_snippets",
       {{"snippets", OrderedJson::array()}},
       {"/snippets"},
       "\"invalid args `snippets` for command `put_snippets`: duplicate field `snippets`\""},
      {"a list element's key is the list reader's",
       "put_wordlist",
       {{"entries", OrderedJson::array()}},
       {"/entries/0/term"},
       "\"invalid args `core` for command `put_wordlist`: no sync state\""},
      {"the report's email before its loggedIn's type",
       "auth_web_session",
       {{"loggedIn", "yes"}, {"email", "a@b.se"}},
       {"/email"},
       "\"invalid args `email` for command `auth_web_session`: duplicate field `email`\""},
      {"the report's loggedIn first when both repeat",
       "auth_web_session",
       {{"loggedIn", true}, {"email", "a@b.se"}},
       {"/email", "/loggedIn"},
       "\"invalid args `loggedIn` for command `auth_web_session`: duplicate field `loggedIn`\""},
      // A list argument that is missing or not a list is refused the same way.
      {"a list missing",
       "put_wordlist",
       OrderedJson::object(),
       {},
       "\"invalid args `entries` for command `put_wordlist`: command put_wordlist missing "
       "required key entries\""},
      {"a list of another type",
       "put_snippets",
       {{"snippets", "x"}},
       {},
       "\"invalid args `snippets` for command `put_snippets`: the list is a string\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a;
    auto call = call_of(row.command, row.args, a);
    call.repeated_keys = RepeatedKeys(row.repeated);
    ASSERT_TRUE(bridge::dispatch(rig.ctx, call));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, row.body);
    EXPECT_EQ(rig.controller.settings->copy().hotkey, settings.hotkey);
  }
}

// The shell as the commands see it: the restarts asked for, and the document watches set.
class RecordingShell final : public bridge::CommandShell {
 public:
  Result<void> reload_web_app() override { return Ok(); }
  void restart() override { restarts.fetch_add(1); }
  void when_document_ends(const std::string&, std::uint64_t document, const std::string&,
                          std::function<void()> on_end) override {
    std::lock_guard lock(mutex);
    watches.emplace_back(document, std::move(on_end));
  }
  std::vector<std::pair<std::uint64_t, std::function<void()>>> taken_watches() {
    std::lock_guard lock(mutex);
    return std::move(watches);
  }
  std::atomic<int> restarts{0};
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> watches;
};

// A page call as the shell hands it over, with its turn: what the reply said and whether the turn
// is still held, both readable from the test's thread.
struct ShellCall {
  std::atomic<bool> answered{false};
  std::atomic<bool> turn_held{true};
  std::string body;  // set before `answered`
  host::CommandCall make(const std::string& command, std::uint64_t document) {
    host::CommandCall call;
    call.command = command;
    call.document = document;
    call.reply = host::Reply::make([this](bool, std::string text) {
      body = std::move(text);
      answered = true;
    });
    call.turn = std::shared_ptr<void>(nullptr, [this](void*) { turn_held = false; });
    return call;
  }
};

bool poll(const std::function<bool()>& done) {
  return kit::poll_until(done, 20s);
}

// The capture's start waits on the page-work pool while the runtime's only worker and the blocking
// pool stay free; the call keeps its turn until the start has answered, and the preview ends with
// its document only.
TEST(MicPreviewCommands, TheStartWaitsOffTheWorkersAndThePreviewEndsWithItsDocument) {
  Settings settings;
  normalize_settings(settings);
  CommandRig rig(settings);
  Runtime runtime(1, 1, 1);
  auto shell = std::make_shared<RecordingShell>();
  rig.ctx.runtime = &runtime;
  rig.ctx.shell = shell;
  std::promise<void> capture_may_start;
  std::shared_future<void> gate = capture_may_start.get_future().share();
  std::atomic<int> waiting_starts{0};
  rig.controller.capture->before_start = [gate, &waiting_starts] {
    waiting_starts.fetch_add(1);
    gate.wait();
  };

  ShellCall first;
  boost::asio::post(runtime.executor(), [&] {
    auto call = first.make("start_mic_preview", 7);
    bridge::dispatch(rig.ctx, call);
  });
  ASSERT_TRUE(poll([&] { return waiting_starts.load() == 1; }));
  std::atomic<bool> worker_free{false};
  boost::asio::post(runtime.executor(), [&] { worker_free = true; });
  EXPECT_TRUE(poll([&] { return worker_free.load(); }))
      << "the runtime's worker is held by the capture's start";
  std::atomic<bool> blocking_free{false};
  runtime.post_blocking([&] { blocking_free = true; });
  EXPECT_TRUE(poll([&] { return blocking_free.load(); }))
      << "the pool of the dictation's injection is held by the capture's start";
  EXPECT_FALSE(first.answered.load());
  EXPECT_TRUE(first.turn_held.load()) << "the next call may not run before the start answered";

  capture_may_start.set_value();
  ASSERT_TRUE(poll([&] { return first.answered.load() && !first.turn_held.load(); }));
  EXPECT_EQ(first.body, "null");
  auto watches = shell->taken_watches();
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(watches[0].first, 7u) << "watched: the calling document";
  auto preview = rig.controller.capture->last();
  ASSERT_TRUE(preview);

  // The document ends: the preview stops, and the meter is told to rest.
  watches[0].second();
  ASSERT_TRUE(poll([&] { return preview->stopped(); }));
  ASSERT_TRUE(poll([&] { return !rig.controller.states().empty(); }));
  EXPECT_EQ(rig.controller.states().back(), "idle");

  // A later preview of another document outlives the end of the first one.
  ShellCall second;
  boost::asio::post(runtime.executor(), [&] {
    auto call = second.make("start_mic_preview", 8);
    bridge::dispatch(rig.ctx, call);
  });
  ASSERT_TRUE(poll([&] { return second.answered.load() && !second.turn_held.load(); }));
  auto later = rig.controller.capture->last();
  ASSERT_NE(later, preview);
  watches[0].second();
  std::atomic<bool> drained{false};
  runtime.post_page_work([&] { drained = true; });
  ASSERT_TRUE(poll([&] { return drained.load(); }));
  EXPECT_FALSE(later->stopped());
  runtime.shutdown();
}

TEST(ShellCommands, RestartIsAskedForWithoutAnAnswerOrAWarning) {
  LogLines logs;
  Settings settings;
  normalize_settings(settings);
  CommandRig rig(settings);
  auto shell = std::make_shared<RecordingShell>();
  rig.ctx.shell = shell;
  {
    ShellCall call_state;
    auto call = call_state.make("restart_app", 1);
    ASSERT_TRUE(bridge::dispatch(rig.ctx, call));
    call = {};
    EXPECT_FALSE(call_state.answered.load());
  }
  EXPECT_EQ(shell->restarts.load(), 1);
  EXPECT_TRUE(logs.with("was not answered").empty());

  // Without the application there is nothing to restart: the call says so.
  rig.ctx.shell = nullptr;
  ShellCall refused;
  auto call = refused.make("restart_app", 1);
  ASSERT_TRUE(bridge::dispatch(rig.ctx, call));
  EXPECT_TRUE(refused.answered.load());
  EXPECT_EQ(refused.body, "\"the application is not available\"");
}

// Bodies as the page sends them, decoded as the shell decodes them: the settings record is an
// already parsed value, so its later member holds, while a list element keeps its own rule and
// refuses a member given twice.
TEST(CommandBodies, RepeatedMembersInsideArgumentsFollowEachReadersRule) {
  Settings settings;
  normalize_settings(settings);
  struct Row {
    const char* name;
    const char* command;
    std::string body;
    bool ok;
    std::string answer;  // the refusal's text, or the hotkey in force after the call
  };
  std::string record = settings_to_json(settings);
  const std::string held = R"("hotkey":")" + settings.hotkey + R"(")";
  ASSERT_NE(record.find(held), std::string::npos);
  record.replace(record.find(held), held.size(), R"("hotkey":"ctrl+alt+j","hotkey":"ctrl+alt+k")");
  const std::vector<Row> rows = {
      {"a settings member twice keeps the later", "set_settings", R"({"settings":)" + record + "}",
       true, "ctrl+alt+k"},
      {"a snippet's trigger twice", "put_snippets",
       R"({"snippets":[{"trigger":"a","expansion":"c"},{"trigger":"a","trigger":"b","expansion":"c"}]})",
       false,
       "\"invalid args `snippets` for command `put_snippets`: element 1: repeated key "
       "/snippets/1/trigger\""},
      {"a word-list entry's unknown member twice", "put_wordlist",
       R"({"entries":[{"term":"a","x":1,"x":2}]})", false,
       "\"invalid args `entries` for command `put_wordlist`: element 0: repeated key "
       "/entries/0/x\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CommandRig rig(settings);
    RepeatedKeys repeated;
    auto args = host::decode_command_body(row.command, row.body, &repeated);
    ASSERT_TRUE(args) << args.error().chain();
    Answer a;
    auto call = call_of(row.command, std::move(*args), a);
    call.repeated_keys = std::move(repeated);
    ASSERT_TRUE(bridge::dispatch(rig.ctx, call));
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.ok, row.ok) << a.body;
    if (row.ok) {
      EXPECT_EQ(rig.controller.settings->copy().hotkey, row.answer);
    } else {
      EXPECT_EQ(a.body, row.answer);
      EXPECT_EQ(rig.controller.settings->copy().hotkey, settings.hotkey);
    }
  }
}

}  // namespace
}  // namespace quillor::testing

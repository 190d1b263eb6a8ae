#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "controller_rig.hpp"
#include "runtime/files.hpp"
#include "settings/settings_file.hpp"

namespace quillor::testing {
namespace {

using Strings = std::vector<std::string>;

// Goes through the serialised text, so a command receives the member names and value spellings
// that settings_to_json writes.
OrderedJson settings_value(const Settings& s) {
  return OrderedJson::parse(settings_to_json(s));
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed read or
// parse the caller gets default Settings, so its own comparisons still run, but the test is
// already marked as failed.
Settings file_settings(const std::filesystem::path& path) {
  auto text = read_file(path);
  EXPECT_TRUE(text.ok());
  auto parsed = text ? parse_settings_file(*text) : Result<Settings>(Err("missing"));
  EXPECT_TRUE(parsed.ok());
  return parsed ? *parsed : Settings{};
}

class SetSettings : public ::testing::Test {
 protected:
  // Normalises the starting record because commands store normalised settings: a test that changes
  // one member then differs from the record in that member alone.
  SetSettings() {
    Settings initial;
    normalize_settings(initial);
    rig.settings->replace(initial);
  }
  // Runs the command with the current record changed by `change`, as a page sends it.
  Result<std::string> set(const std::function<void(Settings&)>& change) {
    // Copies the record at the time of the call, so successive calls build on each other. The idle
    // run after the command lets work it put on the executor end before the caller checks
    // anything.
    Settings s = rig.settings->copy();
    change(s);
    auto answer = core::set_settings(*rig.core, settings_value(s));
    rig.clock->run_until_idle();
    return answer;
  }
  ControllerRig rig;
  LogLines logs;
};

// Each row runs with a dictation in progress, so a cancel shows as an empty session slot. The row
// lists the effects that depend on the change; the store, the file, the gain and the single push
// are checked the same way for each row, even when nothing changed.
TEST_F(SetSettings, WhichChangesRegisterResetAndCancel) {
  struct Row {
    const char* name;
    std::function<void(Settings&)> change;
    // Specs in the order they were registered. A change of mode, live text or microphone registers
    // the unchanged right_ctrl again, so a filled list does not mean that the hotkey itself
    // changed.
    Strings registrations;
    // One flag for two effects, because the press state reset and the cancel of the running
    // dictation are expected together or not at all.
    bool reset_and_cancel;
    // Empty when the autostart port must not be called. The autostart row expects {false} because
    // the default it flips is true.
    std::vector<bool> autostart;
  };
  // Two rows send text that differs from the record but normalises to the same value: "
  // right_ctrl" loses its blank and "  " becomes no microphone. Neither may register again, so the
  // comparison has to come after normalisation.
  const Row rows[] = {
      {"nothing", [](Settings&) {}, {}, false, {}},
      {"hotkey", [](Settings& s) { s.hotkey = "ctrl+shift+d"; }, {"ctrl+shift+d"}, true, {}},
      {"hotkey equal after normalisation",
       [](Settings& s) { s.hotkey = " right_ctrl"; },
       {},
       false,
       {}},
      {"mode", [](Settings& s) { s.mode = DictationMode::toggle; }, {"right_ctrl"}, true, {}},
      {"live text", [](Settings& s) { s.live_text = true; }, {"right_ctrl"}, true, {}},
      {"microphone", [](Settings& s) { s.mic_device_id = "USB"; }, {"right_ctrl"}, true, {}},
      {"microphone blank is none", [](Settings& s) { s.mic_device_id = "  "; }, {}, false, {}},
      {"autostart", [](Settings& s) { s.autostart = !s.autostart; }, {}, false, {false}},
      {"gain only", [](Settings& s) { s.mic_gain = 1.5; }, {}, false, {}},
      {"noise, sounds, style, language",
       [](Settings& s) {
         s.noise_suppression = true;
         s.sounds = false;
         s.style = DictationStyle::casual;
         s.language = "en";
       },
       {},
       false,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, in place of the fixture's, starts the registration, reset and push
    // counts from zero and leaves no cancelled session behind for the next row.
    ControllerRig r;
    Settings initial;
    normalize_settings(initial);
    r.settings->replace(initial);
    r.start();
    Settings s = initial;
    row.change(s);
    auto answer = core::set_settings(*r.core, settings_value(s));
    r.clock->run_until_idle();
    ASSERT_TRUE(answer.ok());
    // The expected record is what was sent, normalised once: " right_ctrl" is sent, and
    // "right_ctrl" must appear in the answer, the store and the file alike.
    Settings expected = s;
    normalize_settings(expected);
    EXPECT_EQ(*answer, settings_to_json(expected));
    EXPECT_EQ(r.settings->copy(), expected);
    EXPECT_EQ(file_settings(r.core->ports.settings_path), expected);
    EXPECT_EQ(r.gain->load(), static_cast<float>(expected.mic_gain));
    EXPECT_EQ(r.hotkeys->registrations(), row.registrations);
    EXPECT_EQ(r.hotkeys->resets(), row.reset_and_cancel ? 1 : 0);
    EXPECT_EQ(r.holds_session(), !row.reset_and_cancel);
    EXPECT_EQ(r.shell->autostart_calls(), row.autostart);
    EXPECT_EQ(r.push->pushes(), 1);
  }
}

// Members absent from the argument take their defaults and not the current values. The first call
// moves the hotkey and autostart away from the defaults, so that returning to them is a real
// change which must reach both ports.
TEST_F(SetSettings, EmptyObjectTakesEveryDefault) {
  ASSERT_TRUE(set([](Settings& s) {
                s.hotkey = "ctrl+alt+d";
                s.autostart = false;
              }).ok());
  // No idle run follows, so the store, the registration and the autostart call must be done by the
  // time the command returns.
  auto answer = core::set_settings(*rig.core, OrderedJson::object());
  ASSERT_TRUE(answer.ok());
  Settings defaults;
  normalize_settings(defaults);
  EXPECT_EQ(rig.settings->copy(), defaults);
  EXPECT_EQ(rig.hotkeys->registrations().back(), std::string(kDefaultHotkey));
  EXPECT_EQ(rig.shell->autostart_calls().back(), true);
}

// The record in force goes back to the registered hotkey; the file keeps the requested one, so
// the next start tries it again (the conflict that refused it may be gone by then).
TEST_F(SetSettings, RefusedHotkeyIsRevertedInMemoryWhileTheFileKeepsTheRequestedOne) {
  rig.hotkeys->refuse("ctrl+space");
  auto answer = set([](Settings& s) {
    s.hotkey = "ctrl+space";
    s.language = "en";
  });
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(rig.hotkeys->registrations(), (Strings{"ctrl+space", "right_ctrl"}));
  EXPECT_EQ(OrderedJson::parse(*answer)["hotkey"], "right_ctrl");
  EXPECT_EQ(OrderedJson::parse(*answer)["language"], "en");
  EXPECT_EQ(rig.settings->copy().hotkey, "right_ctrl");
  EXPECT_EQ(file_settings(rig.core->ports.settings_path).hotkey, "ctrl+space");
  EXPECT_EQ(file_settings(rig.core->ports.settings_path).language, "en");
  EXPECT_EQ(load_settings(rig.core->ports.settings_path).hotkey, "ctrl+space")
      << "the next start tries the requested hotkey";
  const auto warnings = logs.with("hotkey re-registration failed: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("registering hotkey 'ctrl+space' failed: in use by another "
                             "application"),
            std::string::npos);
  EXPECT_EQ(rig.hotkeys->resets(), 1);  // a running dictation is cancelled all the same
}

// Parsing comes before any effect. The gain of 0.5 is put in the cell but not in the settings, so
// that a write from the record could be noticed, and the file must not exist because the fixture
// filled the store in memory only.
TEST_F(SetSettings, InvalidArgumentChangesNothing) {
  rig.gain->store(0.5f);
  OrderedJson arg = settings_value(rig.settings->copy());
  arg["micGain"] = "loud";
  auto answer = core::set_settings(*rig.core, arg);
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(rig.gain->load(), 0.5f);
  EXPECT_FALSE(std::filesystem::exists(rig.core->ports.settings_path));
  EXPECT_EQ(rig.push->pushes(), 0);
  EXPECT_TRUE(logs.lines().empty());
}

// Sends two members that are not current settings. The unrecognised one comes back with its nested
// value intact, while overlayPosition is discarded even when a page still sends it.
TEST_F(SetSettings, UnknownMembersAreKeptAndDroppedOnesDoNotComeBack) {
  OrderedJson arg = settings_value(rig.settings->copy());
  arg["zFutureMember"] = {{"a", 1}};
  arg["overlayPosition"] = "top";
  auto answer = core::set_settings(*rig.core, arg);
  ASSERT_TRUE(answer.ok());
  const auto back = OrderedJson::parse(*answer);
  EXPECT_EQ(back["zFutureMember"]["a"], 1);
  EXPECT_FALSE(back.contains("overlayPosition"));
}

// Proves that replace and save form one unit. If two commands could interleave there, the first
// could save "en" after the second had stored "de", leaving the file and the memory different.
TEST_F(SetSettings, ChangesSideBySideLeaveTheFileAsTheSettingsInForce) {
  // The first change is held between its replace and its save while a second one runs.
  std::mutex m;
  std::condition_variable cv;
  bool first_held = false, release = false;
  std::atomic<int> replaces{0};
  // The hook runs in the thread that is changing the settings. The counter lets the first replace
  // alone block; later ones, such as the second command's, return at once.
  rig.settings->after_replace = [&] {
    if (replaces.fetch_add(1) != 0) return;
    std::unique_lock lock(m);
    first_held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Settings a = rig.settings->copy(), b = a;
  a.language = "en";
  b.language = "de";
  std::thread first([&] { ASSERT_TRUE(core::set_settings(*rig.core, settings_value(a)).ok()); });
  {
    std::unique_lock lock(m);
    // Fixes the order: the second command starts after the first has replaced the record and is
    // known to be waiting in the hook.
    cv.wait(lock, [&] { return first_held; });
  }
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    ASSERT_TRUE(core::set_settings(*rig.core, settings_value(b)).ok());
    second_done = true;
  });
  // Unserialised, the second change would finish while the first is held; give it the chance.
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  while (!second_done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  {
    // Setting the flag under the mutex means the held thread either sees it when it tests the
    // predicate or is already waiting when the notification comes.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  // Runs the io_context after both threads have ended, so the test thread is the one that executes
  // its handlers.
  rig.clock->run_until_idle();
  EXPECT_EQ(file_settings(rig.core->ports.settings_path), rig.settings->copy());
  EXPECT_EQ(rig.settings->copy().language, "de") << "the later change is the one in force";
}

// Neither failure undoes the change or turns the answer into an error: the new language stays in
// force, and the page still gets its push.
TEST(SetSettingsFailures, FailedSaveAndFailedAutostartAreWarningsOnly) {
  TempDir dir;
  // A regular file where the configuration directory should be: the save fails.
  const std::filesystem::path blocked = dir.path() / "blocked";
  ASSERT_TRUE(write_file_atomically(blocked, "x").ok());
  // The path goes in through the tweak because the controller takes its ports at construction. Its
  // parent is a regular file, so no settings.json can be created beneath it.
  ControllerRig rig([&](core::DictationPorts& p) { p.settings_path = blocked / "settings.json"; });
  LogLines logs;
  rig.shell->autostart_error = "autostart entry not writable";
  Settings s = rig.settings->copy();
  s.autostart = !s.autostart;
  s.language = "fi";
  auto answer = core::set_settings(*rig.core, settings_value(s));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(rig.settings->copy().language, "fi");
  EXPECT_EQ(logs.with("failed saving settings: ").size(), 1u);
  EXPECT_EQ(logs.with("autostart update failed: autostart entry not writable").size(), 1u);
  EXPECT_EQ(rig.push->pushes(), 1);
}

TEST(TogglePause, PausingCancelsResumingStartsNothingTextFollowsTheFlag) {
  ControllerRig rig;
  LogLines logs;
  rig.start();
  rig.run(core::toggle_pause(rig.core));
  EXPECT_TRUE(rig.core->paused.load());
  EXPECT_EQ(rig.states(), (Strings{"listening", "idle"}));
  // The text names the action that the next toggle performs: paused shows the Swedish for "resume
  // dictation", and running shows "pause dictation".
  EXPECT_EQ(rig.shell->pause_texts(), Strings{"Återuppta diktering"});
  EXPECT_EQ(logs.with("dictation pause toggled paused=true").size(), 1u);

  rig.start();  // paused: nothing
  // The first start raised the epoch to 1. It is still 1 here, so the start was turned away before
  // it claimed a new one.
  EXPECT_EQ(rig.core->session_epoch.load(), 1u);

  rig.run(core::toggle_pause(rig.core));
  EXPECT_FALSE(rig.core->paused.load());
  EXPECT_EQ(rig.shell->pause_texts(), (Strings{"Återuppta diktering", "Pausa diktering"}));
  EXPECT_EQ(logs.with("dictation pause toggled paused=false").size(), 1u);
  EXPECT_EQ(rig.hotkeys->resets(), 1);  // key releases dropped while paused are forgotten
  EXPECT_FALSE(rig.holds_session());
  EXPECT_EQ(rig.states().size(), 2u);

  rig.start();
  EXPECT_TRUE(rig.holds_session());
}

// A toggle flips the flag first, cancels next and sets the text last. With a wait in the middle a
// later toggle can finish earlier, so the text has to come from the flag as it is at the end and
// not from the value that the toggle set itself.
TEST(TogglePause, OvertakingTogglesLeaveTheTextMatchingTheFlag) {
  ControllerRig rig;
  {
    // Something holds the session slot, so the pausing toggle waits in its cancel.
    auto held = rig.core->session_slot.try_lock();
    ASSERT_TRUE(held);
    rig.run(core::toggle_pause(rig.core));  // pauses, waits for the slot
    rig.run(core::toggle_pause(rig.core));  // resumes, overtakes it
    // One text so far, from the resuming toggle; the pausing one has not got past its cancel. The
    // slot is released at the end of this block.
    EXPECT_EQ(rig.shell->pause_texts(), Strings{"Pausa diktering"});
  }
  rig.clock->run_until_idle();
  EXPECT_FALSE(rig.core->paused.load());
  // The delayed toggle had set paused to true, yet it writes the text for false, which is the
  // flag's value when it finally finishes.
  EXPECT_EQ(rig.shell->pause_texts(), (Strings{"Pausa diktering", "Pausa diktering"}));
}

// Repeating the same value still reaches the port, with no comparison against an earlier call. The
// failing call is recorded as well, which gives three entries and one warning.
TEST(ApplyAutostart, CallsThePlugInWhateverTheStateAndWarnsOnFailure) {
  ControllerRig rig;
  LogLines logs;
  core::apply_autostart(*rig.core, true);
  core::apply_autostart(*rig.core, true);
  rig.shell->autostart_error = "cannot write autostart entry";
  core::apply_autostart(*rig.core, false);
  EXPECT_EQ(rig.shell->autostart_calls(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(logs.with("autostart update failed: cannot write autostart entry").size(), 1u);
}

TEST(MicPreview, LevelsWhileNoDictationRunsAndIdleWhenStopped) {
  ControllerRig rig;
  rig.set([](Settings& s) {
    s.mic_device_id = "Headset";
    s.noise_suppression = true;
    s.mode = DictationMode::toggle;
  });
  core::start_mic_preview(*rig.core);
  core::start_mic_preview(*rig.core);  // keeps the first preview
  ASSERT_EQ(rig.capture->count(), 1u);
  // The preview takes the microphone from the settings, but noise suppression and toggle mode,
  // both set above, leave the two flags false.
  EXPECT_EQ(rig.capture->requests()[0], (core::CaptureRequest{"Headset", false, false}));
  auto preview = rig.capture->last();
  // A level becomes a "listening" event, whereas the frame sent after it produces none: the
  // payload list below holds the level alone.
  preview->level(0.5f);
  preview->frame(9);
  rig.clock->run_until_idle();
  EXPECT_EQ(rig.state_payloads(), Strings{R"({"state":"listening","level":0.5})"});
  EXPECT_TRUE(rig.shell->overlay_calls().empty());  // the overlay stays hidden

  core::stop_mic_preview(*rig.core);
  EXPECT_TRUE(preview->stopped());
  EXPECT_EQ(rig.states(), (Strings{"listening", "idle"}));
  core::stop_mic_preview(*rig.core);  // nothing to stop: no event
  EXPECT_EQ(rig.states().size(), 2u);
}

// A preview does not take the microphone from a running dictation, so the capture count stays at 1
// until the cancel.
TEST(MicPreview, NothingWhileDictatingAndAFailedStartOnlyWarns) {
  ControllerRig rig;
  LogLines logs;
  rig.start();
  core::start_mic_preview(*rig.core);
  EXPECT_EQ(rig.capture->count(), 1u);  // only the dictation's capture
  rig.cancel();

  rig.capture->fail_with = "selected microphone not found: Headset";
  core::start_mic_preview(*rig.core);
  EXPECT_EQ(logs.with("mic preview failed to start: audio capture failed to start: selected "
                      "microphone not found: Headset")
                .size(),
            1u);
  // A failed start must leave no capture behind, and stop_preview_capture then reports false
  // because it had nothing to stop.
  EXPECT_FALSE(rig.core->preview_capture);
  EXPECT_FALSE(core::stop_preview_capture(*rig.core));
}

}  // namespace
}  // namespace quillor::testing

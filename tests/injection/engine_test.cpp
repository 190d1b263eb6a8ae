#include "injection/injection.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "fakes/clipboard_fake.hpp"
#include "fakes/keyboard_fake.hpp"
#include "injection/input_suppression.hpp"
#include "log_capture.hpp"

namespace quillor::injection {
namespace {

using fakes::KeyboardEvent;
using platform::Key;
using platform::KeyKind;

// An injector whose calls are recorded in a shared journal and whose answers are scripted.
struct Journal {
  // One list shared by the injectors of a test, so the order of calls across different methods can
  // be compared, not just the calls of one method.
  std::vector<std::string> calls;
};

class ScriptedInjector final : public Injector {
 public:
  ScriptedInjector(std::string name, Journal& journal)
      : name_(std::move(name)), journal_(journal) {}
  std::string_view name() const override { return name_; }
  StepResult inject(std::string_view text) override {
    journal_.calls.push_back(name_ + " inject " + std::string(text));
    return next();
  }
  StepResult delete_chars(std::size_t count) override {
    journal_.calls.push_back(name_ + " delete " + std::to_string(count));
    return next();
  }
  // A queued nullopt also means success but uses up one answer, so a later call can be made to
  // fail while earlier ones pass.
  std::deque<std::optional<std::string>> failures;  // front answers the next call; empty: success

 private:
  // Called after the journal entry is made, so failed attempts are recorded too. A failure has two
  // levels, the scripted text outside and "cause" inside, which lets tests tell an outermost
  // message from the whole chain.
  Result<void> next() {
    if (failures.empty()) return Ok();
    auto f = failures.front();
    failures.pop_front();
    if (f) return Err(Error("cause").context(*f));
    return Ok();
  }
  std::string name_;
  Journal& journal_;
};

// An engine over scripted injectors, with the handles needed to steer and inspect them. The
// injectors refer to the journal member, so the object has to stay where it was built; the journal
// is declared before the engine and therefore outlives it on destruction.
struct Scripted {
  Journal journal;
  // Borrowed pointers in the order of the names given; the engine owns the objects, so they are
  // valid as long as it lives.
  std::vector<ScriptedInjector*> injectors;
  std::shared_ptr<Injection> engine;

  explicit Scripted(std::vector<std::string> names, InjectionProfiles profiles = {}) {
    std::vector<std::unique_ptr<Injector>> owned;
    for (auto& n : names) {
      auto injector = std::make_unique<ScriptedInjector>(n, journal);
      // The raw pointer must be taken before the move, which leaves the unique_ptr empty.
      injectors.push_back(injector.get());
      owned.push_back(std::move(injector));
    }
    engine = std::make_shared<Injection>(std::move(profiles), std::move(owned));
  }
};

InjectionProfiles builtin() {
  return *read_injection_profiles(builtin_injection_profiles_json());
}

// The engine with the built-in profiles over a fake keyboard whose text field tests can read.
std::pair<std::shared_ptr<fakes::FakeKeyboard>, std::shared_ptr<Injection>> engine_on_fakes() {
  auto keyboard = std::make_shared<fakes::FakeKeyboard>();
  auto engine =
      new_injection(builtin(), {keyboard, std::make_shared<fakes::FakeClipboardService>(), {}});
  return {keyboard, engine};
}

std::vector<std::string> names_of(const std::vector<Injector*>& list) {
  std::vector<std::string> out;
  for (auto* i : list) out.emplace_back(i->name());
  return out;
}

TEST(InjectorsForApp, LookupOrder) {
  // Lookup needs no keyboard or clipboard, so the services are left empty.
  auto engine = new_injection(builtin(), {});
  struct Row {
    const char* app;
    std::vector<std::string> methods;
  };
  // An application without a key of its own is matched by the keys its name contains, and one that
  // matches nothing, such as "unknown", gets the default order.
  const Row rows[] = {
      {"google chrome", {"keystroke", "clipboard"}},
      {"microsoft teams", {"clipboard", "keystroke"}},
      {"Microsoft Teams", {"clipboard", "keystroke"}},  // normalised again for the lookup
      {"TAKECARE.EXE", {"clipboard", "keystroke"}},
      {"microsoft word", {"keystroke", "clipboard"}},
      {"teams in chrome", {"keystroke", "clipboard"}},  // "chrome" sorts before "teams"
      {"notepad", {"keystroke"}},
      {"unknown", {"keystroke", "clipboard"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.app);
    EXPECT_EQ(names_of(engine->injectors_for_app(row.app)), row.methods);
  }
  // Live typing prefers keystrokes even where the application's own order starts with the
  // clipboard.
  EXPECT_EQ(names_of({*engine->pick_live_injector("microsoft teams")}),
            std::vector<std::string>{"keystroke"});
}

TEST(InjectorsForApp, ExactKeyBeatsSubstringAndEmptyKeyMatchesAll) {
  InjectionProfiles profiles;
  // "google chrome" also contains "chrome" and the empty key, and both sort before it. Getting
  // "clipboard" shows that the exact key is tried before the substring search.
  profiles.apps["chrome"] = {"ax"};
  profiles.apps["google chrome"] = {"clipboard"};
  profiles.apps[""] = {"keystroke"};
  auto engine = new_injection(profiles, {});
  EXPECT_EQ(names_of(engine->injectors_for_app("google chrome")),
            std::vector<std::string>{"clipboard"});
  EXPECT_EQ(names_of(engine->injectors_for_app("anything")), std::vector<std::string>{"keystroke"});
}

TEST(PickLiveInjector, FallsBackToTheAppsFirstMethodThenFails) {
  InjectionProfiles profiles;
  profiles.default_methods = {"clipboard"};
  // No keystroke injector is registered, so the application's method list decides. "ax" is
  // registered first but is not in that list, which shows that registration order does not count.
  Scripted only_clipboard({"ax", "clipboard"}, profiles);
  EXPECT_EQ((*only_clipboard.engine->pick_live_injector("x"))->name(), "clipboard");

  Scripted none({});
  auto picked = none.engine->pick_live_injector("x");
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().message(), "no injector available");
}

TEST(ApplyFinalText, TriesMethodsInOrderAndJoinsFailures) {
  struct Row {
    const char* name;
    // Answers queued for each method; an empty list means success.
    std::vector<std::optional<std::string>> keystroke, clipboard, ax;
    // The method expected to have written the text, or nullopt when the whole call should fail
    // with the error below.
    std::optional<std::string> written_by;
    std::string error;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"first succeeds", {}, {}, {}, "keystroke", "", {"keystroke inject T"}},
      {"second succeeds",
       {"k failed"},
       {},
       {},
       "clipboard",
       "",
       {"keystroke inject T", "clipboard inject T"}},
      {"all fail",
       {"k failed"},
       {"c failed"},
       {"a failed"},
       std::nullopt,
       "all injection methods failed: keystroke: k failed; clipboard: c failed; ax: a failed",
       {"keystroke inject T", "clipboard inject T", "ax inject T"}},
  };
  InjectionProfiles profiles;
  profiles.default_methods = {"keystroke", "clipboard", "ax"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new engine per row, so that no last segment from an earlier row can satisfy the checks.
    Scripted s({"keystroke", "clipboard", "ax"}, profiles);
    // The indexes follow the order of names passed to Scripted, not the order in which methods are
    // tried.
    s.injectors[0]->failures.assign(row.keystroke.begin(), row.keystroke.end());
    s.injectors[1]->failures.assign(row.clipboard.begin(), row.clipboard.end());
    s.injectors[2]->failures.assign(row.ax.begin(), row.ax.end());
    // Capture starts right before the call under test, so the line count covers that call alone.
    testing::LogCapture logs;
    auto result = s.engine->apply_final_text("gedit", "T", FinalAction::Write);
    EXPECT_EQ(s.journal.calls, row.calls);
    if (row.written_by) {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(*result, FinalOutcome::written(*row.written_by));
      EXPECT_EQ(s.engine->last_segment(), (LastSegment{"T", *row.written_by, "gedit"}));
      const auto lines = logs.lines();
      ASSERT_EQ(lines.size(), 1u) << "earlier failures are not logged";
      EXPECT_NE(
          lines[0].find("DEBUG quillor_dictate_desktop::injection: injected final segment method=" +
                        *row.written_by + " chars=1"),
          std::string::npos)
          << lines[0];
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), row.error) << "only outermost messages are joined";
      EXPECT_FALSE(s.engine->last_segment());
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

TEST(ApplyFinalText, RealInjectorsFallBackFromKeystrokeToClipboard) {
  auto keyboard = std::make_shared<fakes::FakeKeyboard>();
  auto clipboards = std::make_shared<fakes::FakeClipboardService>();
  // Links the two fakes: a paste on the keyboard puts the clipboard's current content into the
  // document, as a real text field would.
  keyboard->on_paste = [&] { return clipboards->clipboard->fetch(); };
  // Refuses typed text but lets other key events through, so the paste shortcut still works and
  // the clipboard method can succeed.
  keyboard->fail_if = [](const KeyboardEvent& e) -> std::optional<std::string> {
    if (e.kind == KeyboardEvent::Kind::TypeText) return "typing refused";
    return std::nullopt;
  };
  // The wait function does nothing, which spares the test the real delays of the clipboard method.
  auto engine = new_injection(builtin(), {keyboard, clipboards, [](std::chrono::milliseconds) {}});
  auto result = engine->apply_final_text("gedit", "Hej", FinalAction::Write);
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(result->method, "clipboard");
  EXPECT_EQ(keyboard->document(), "Hej");
  ASSERT_TRUE(engine->last_segment());
  EXPECT_EQ(engine->last_segment()->method, "clipboard");

  // Both fail: the lines are worded by the injectors.
  clipboards->fail_open = "no clipboard here";
  auto failed = engine->apply_final_text("gedit", "Hej", FinalAction::Write);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "all injection methods failed: keystroke: keystroke injection failed: typing refused; "
            "clipboard: opening clipboard");
}

TEST(ApplyFinalText, EmptyTextIsWrittenLikeAnyOther) {
  Scripted s({"keystroke"});
  auto result = s.engine->apply_final_text("x", "", FinalAction::Write);
  ASSERT_TRUE(result);
  // The trailing blank comes from the journal format with an empty text: the injector is called
  // even though there is nothing to type.
  EXPECT_EQ(s.journal.calls, std::vector<std::string>{"keystroke inject "});
  EXPECT_EQ(s.engine->last_segment(), (LastSegment{"", "keystroke", "x"}));
}

TEST(DeleteLast, DeletesTheSegmentsScalarCountWithItsMethod) {
  auto keyboard = std::make_shared<fakes::FakeKeyboard>();
  auto engine =
      new_injection(builtin(), {keyboard, std::make_shared<fakes::FakeClipboardService>(), {}});
  // Text the user had before dictation. It must be intact after each delete, which would show one
  // backspace too many.
  keyboard->set_document("Mitt: ");
  struct Row {
    const char* name;
    std::string text;
    std::size_t backspaces;
  };
  const Row rows[] = {
      {"a-ring counts one", "Hej d\u00e5", 6},
      {"line break counts one", "rad\n", 4},
      {"combining accent counts two", "e\u0301", 2},
      {"emoji counts one", "\U0001F600", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(engine->apply_final_text("gedit", row.text, FinalAction::Write));
    // Drops the events of the write, so the count below covers the delete alone.
    keyboard->clear_events();
    testing::LogCapture logs;
    // The text passed with DeleteLast plays no part; length and method come from the stored
    // segment.
    auto result = engine->apply_final_text("gedit", "ignored", FinalAction::DeleteLast);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, FinalOutcome::nothing_written());
    std::size_t backspaces = 0;
    for (const auto& e : keyboard->events()) backspaces += e.key == Key::named(KeyKind::Backspace);
    EXPECT_EQ(backspaces, row.backspaces);
    EXPECT_EQ(keyboard->document(), "Mitt: ");
    EXPECT_FALSE(engine->last_segment()) << "the slot is empty afterwards";
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("injection: deleted last segment method=keystroke"),
              std::string::npos);
  }
}

TEST(DeleteLast, EmptySlotOtherApplicationUnknownMethodAndFailure) {
  Scripted s({"keystroke", "clipboard"});
  {
    testing::LogCapture logs;
    auto empty = s.engine->apply_final_text("gedit", "", FinalAction::DeleteLast);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, FinalOutcome::nothing_written());
    EXPECT_TRUE(s.journal.calls.empty());
    EXPECT_TRUE(logs.lines().empty()) << "nothing logged for an empty slot";
  }

  // Written in one application, "delete that" said in another: the user's text there is safe,
  // and the segment is not kept for later either.
  ASSERT_TRUE(s.engine->apply_final_text("Gedit", "abc", FinalAction::Write));
  s.journal.calls.clear();
  // The stored application differs, so no key may be sent, yet the call succeeds and empties the
  // slot. Going back to the first application afterwards would find nothing to delete.
  auto elsewhere = s.engine->apply_final_text("mousepad", "", FinalAction::DeleteLast);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere, FinalOutcome::nothing_written());
  EXPECT_TRUE(s.journal.calls.empty());
  EXPECT_FALSE(s.engine->last_segment());

  // Same application in a later session (raw or normalised name): deleted with the writer's
  // own delete, even when another method comes first for the application now.
  s.injectors[0]->failures = {"k failed"};
  // Keystroke fails once and the clipboard writes the text. That failure is now used up, so
  // keystroke would succeed again; the single "clipboard delete 3" below shows that the stored
  // method is used and not a fresh choice.
  ASSERT_TRUE(s.engine->apply_final_text("gedit", "abc", FinalAction::Write));
  // Resetting the live text must leave the last segment alone, since the two are separate state.
  s.engine->reset_live_text();
  s.journal.calls.clear();
  ASSERT_TRUE(s.engine->apply_final_text(" GEDIT ", "", FinalAction::DeleteLast));
  EXPECT_EQ(s.journal.calls, std::vector<std::string>{"clipboard delete 3"});

  // A failing delete answers its error unchanged and the segment is gone all the same.
  ASSERT_TRUE(s.engine->apply_final_text("gedit", "abc", FinalAction::Write));
  // Queued after the write, which went through keystroke, so the failure hits the delete.
  s.injectors[0]->failures = {"backspace failed: x"};
  auto failed = s.engine->apply_final_text("gedit", "", FinalAction::DeleteLast);
  ASSERT_FALSE(failed);
  // Comparing the complete chain shows that the engine adds no context of its own to a delete
  // error.
  EXPECT_EQ(failed.error().messages(), (std::vector<std::string>{"backspace failed: x", "cause"}));
  EXPECT_FALSE(s.engine->last_segment());
}

TEST(LiveTyping, PrefixArithmeticInScalarValues) {
  struct Step {
    std::string next;
    std::vector<std::string> calls;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"extend",
       {{"hello wor", {"keystroke inject hello wor"}}, {"hello world", {"keystroke inject ld"}}}},
      {"replace tail",
       {{"hello wor", {"keystroke inject hello wor"}},
        {"hello there", {"keystroke delete 3", "keystroke inject there"}}}},
      {"shrink", {{"abc", {"keystroke inject abc"}}, {"ab", {"keystroke delete 1"}}}},
      {"unchanged sends nothing", {{"abc", {"keystroke inject abc"}}, {"abc", {}}}},
      {"multi-byte prefix",
       {{"d\u00e5 \U0001F600x", {"keystroke inject d\u00e5 \U0001F600x"}},
        {"d\u00e5 \U0001F600y\u00e4", {"keystroke delete 1", "keystroke inject y\u00e4"}}}},
      {"same first byte, other scalar",
       {{"\u00e5", {"keystroke inject \u00e5"}},
        {"\u00e4", {"keystroke delete 1", "keystroke inject \u00e4"}}}},
      {"no normalisation",
       {{"e\u0301", {"keystroke inject e\u0301"}},
        {"\u00e9", {"keystroke delete 2", "keystroke inject \u00e9"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Keystroke is listed second on purpose: the calls show that live typing picks it all the
    // same.
    Scripted s({"clipboard", "keystroke"});
    for (const auto& step : row.steps) {
      s.journal.calls.clear();
      ASSERT_TRUE(s.engine->type_live_partial("gedit", step.next));
      EXPECT_EQ(s.journal.calls, step.calls) << step.next;
      EXPECT_EQ(s.engine->live_text(), step.next);
    }
  }
}

TEST(LiveTyping, FinalErasesLiveTextFirst) {
  Scripted s({"keystroke", "clipboard"});
  ASSERT_TRUE(s.engine->type_live_partial("gedit", "hej"));
  s.journal.calls.clear();
  ASSERT_TRUE(s.engine->apply_final_text("gedit", "Hej.", FinalAction::Write));
  // The erase comes before the write and covers the 3 scalars typed live; in the other order it
  // would eat the end of the final text.
  EXPECT_EQ(s.journal.calls,
            (std::vector<std::string>{"keystroke delete 3", "keystroke inject Hej."}));
  EXPECT_EQ(s.engine->live_text(), "");

  // The erase step failing stops the final.
  ASSERT_TRUE(s.engine->type_live_partial("gedit", "hej"));
  // The failing answer goes to the delete. The journal below then has no inject: writing after a
  // failed erase could leave live and final text side by side.
  s.injectors[0]->failures = {"backspace failed: gone"};
  s.journal.calls.clear();
  auto failed = s.engine->apply_final_text("gedit", "Hej.", FinalAction::Write);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "backspace failed: gone");
  EXPECT_EQ(s.journal.calls, std::vector<std::string>{"keystroke delete 3"});
}

// With fakes that model the text field: a failed step never lets a later step delete the
// user's own text.
TEST(LiveTyping, AfterAFailedStepNothingOfTheUsersTextIsDeleted) {
  struct Row {
    const char* name;
    std::function<bool(const KeyboardEvent&, int& backspaces)> fails;
  };
  const Row rows[] = {
      {"delete fails after one backspace",
       [](const KeyboardEvent& e, int& n) {
         return e.key == Key::named(KeyKind::Backspace) && ++n == 2;
       }},
      {"typing the suffix fails",
       [](const KeyboardEvent& e, int&) {
         return e.kind == KeyboardEvent::Kind::TypeText && e.text == "there";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto keyboard = std::make_shared<fakes::FakeKeyboard>();
    auto clipboards = std::make_shared<fakes::FakeClipboardService>();
    auto engine = new_injection(builtin(), {keyboard, clipboards, {}});
    clipboards->clipboard->set_content("the user's text");
    keyboard->set_document("Journal: ");
    engine->reset_live_text();
    ASSERT_TRUE(engine->type_live_partial("gedit", "hello wor"));
    int backspaces = 0;
    keyboard->fail_if = [&](const KeyboardEvent& e) -> std::optional<std::string> {
      if (row.fails(e, backspaces)) return "lost";
      return std::nullopt;
    };
    EXPECT_FALSE(engine->type_live_partial("gedit", "hello there"));
    keyboard->fail_if = nullptr;
    EXPECT_FALSE(engine->live_text_known());
    const std::string on_screen = keyboard->document();
    ASSERT_EQ(on_screen.rfind("Journal: hello", 0), 0u) << on_screen;

    // Later steps send nothing and say so; the final is not typed over the unknown text but
    // left on the clipboard for the user.
    keyboard->clear_events();
    for (const char* partial : {"hello there", "x", ""}) {
      auto refused = engine->type_live_partial("gedit", partial);
      ASSERT_FALSE(refused) << partial;
      EXPECT_EQ(refused.error().message(),
                "the live text on screen is unknown after a failed step; nothing is typed over it");
    }
    auto final_text = engine->apply_final_text("gedit", "Hello there. Klart.", FinalAction::Write);
    ASSERT_FALSE(final_text);
    EXPECT_EQ(final_text.error().message(),
              "the live text on screen is unknown after a failed step; nothing is typed over it");
    EXPECT_TRUE(keyboard->events().empty()) << "not one key after the failure";
    EXPECT_EQ(keyboard->document(), on_screen);
    EXPECT_EQ(clipboards->clipboard->content(), "Hello there. Klart.");
    EXPECT_FALSE(engine->last_segment()) << "nothing was written";

    // A new session starts from a known, empty live text.
    engine->reset_live_text();
    EXPECT_TRUE(engine->live_text_known());
    keyboard->set_document("");
    ASSERT_TRUE(engine->type_live_partial("gedit", "ny"));
    EXPECT_EQ(keyboard->document(), "ny");
  }
}

// An erase step that fails before any key leaves the final text on the clipboard too.
TEST(LiveTyping, AFinalThatCannotEraseItsLiveTextGoesToTheClipboard) {
  auto keyboard = std::make_shared<fakes::FakeKeyboard>();
  auto clipboards = std::make_shared<fakes::FakeClipboardService>();
  auto engine = new_injection(builtin(), {keyboard, clipboards, {}});
  ASSERT_TRUE(engine->type_live_partial("gedit", "hej"));
  keyboard->fail_if = [](const KeyboardEvent& e) -> std::optional<std::string> {
    if (e.kind == KeyboardEvent::Kind::Open) return "XTEST: cannot open display";
    return std::nullopt;
  };
  auto failed = engine->apply_final_text("gedit", "Hej d\u00e5.", FinalAction::Write);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "XTEST: cannot open display");
  EXPECT_EQ(clipboards->clipboard->content(), "Hej d\u00e5.");
  const auto log = clipboards->clipboard->log();
  EXPECT_EQ(log, (std::vector<std::string>{"set Hej d\u00e5.", "store"}))
      << "set for the user to paste, not pasted";
}

// The keyboard not opening sends no key: the partial on screen is still known exactly, so the
// next partial goes on from it and the final erases it (no text written twice).
TEST(LiveTyping, AKeyboardThatDoesNotOpenKeepsTheLiveTextKnown) {
  struct Row {
    const char* name;
    std::string failing_partial;  // the partial whose step cannot open the keyboard
  };
  // One partial just adds "ld", the other needs backspaces first. Both must open the keyboard
  // before sending a key, so both have to leave the screen and the record of it unchanged.
  const Row rows[] = {
      {"typing only", "hello world"},
      {"deleting first", "hello there"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [keyboard, engine] = engine_on_fakes();
    keyboard->set_document("Journal: ");
    ASSERT_TRUE(engine->type_live_partial("gedit", "hello wor"));
    keyboard->fail_if = [](const KeyboardEvent& e) -> std::optional<std::string> {
      if (e.kind == KeyboardEvent::Kind::Open) return "XTEST: cannot open display";
      return std::nullopt;
    };
    auto failed = engine->type_live_partial("gedit", row.failing_partial);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "XTEST: cannot open display");
    keyboard->fail_if = nullptr;
    EXPECT_TRUE(engine->live_text_known());
    // The record still holds the old partial, not the one that failed. The next call therefore
    // types only "ld" and the document reads "hello world" once.
    EXPECT_EQ(engine->live_text(), "hello wor");

    ASSERT_TRUE(engine->type_live_partial("gedit", "hello world"));
    EXPECT_EQ(keyboard->document(), "Journal: hello world");
    ASSERT_TRUE(engine->apply_final_text("gedit", "Hello world.", FinalAction::Write));
    EXPECT_EQ(keyboard->document(), "Journal: Hello world.");

    // The same for the erase step of a final.
    ASSERT_TRUE(engine->type_live_partial("gedit", " more"));
    keyboard->fail_if = [](const KeyboardEvent& e) -> std::optional<std::string> {
      if (e.kind == KeyboardEvent::Kind::Open) return "XTEST: cannot open display";
      return std::nullopt;
    };
    // The open fails in the erase step, so " more" stays both on screen and in the record. The
    // repeated call can then delete its 5 characters and write " More." in their place.
    EXPECT_FALSE(engine->apply_final_text("gedit", " More.", FinalAction::Write));
    keyboard->fail_if = nullptr;
    EXPECT_TRUE(engine->live_text_known());
    ASSERT_TRUE(engine->apply_final_text("gedit", " More.", FinalAction::Write));
    EXPECT_EQ(keyboard->document(), "Journal: Hello world. More.");
  }
}

TEST(LiveTyping, PickFailureChangesNothing) {
  // Without injectors the pick fails before a key could be sent, so the live text must stay known
  // and empty rather than be marked as uncertain.
  Scripted s({});
  EXPECT_FALSE(s.engine->type_live_partial("x", "abc"));
  EXPECT_TRUE(s.engine->live_text_known());
  EXPECT_EQ(s.engine->live_text(), "");
}

TEST(InjectionGuard, KeysAreSentInsideAGuardThatEndsWithAQuietPeriod) {
  auto keyboard = std::make_shared<fakes::FakeKeyboard>();
  auto engine =
      new_injection(builtin(), {keyboard, std::make_shared<fakes::FakeClipboardService>(), {}});
  // Other tests in the process use the same counter, so the checks are relative to its value now.
  const auto before = INJECTIONS_IN_FLIGHT.load();
  // The three calls cover live typing, a final that has live text to erase, and a delete. The fake
  // stores the counter with each event, which shows whether the guard was up when the key was
  // sent.
  ASSERT_TRUE(engine->type_live_partial("gedit", "ab"));
  ASSERT_TRUE(engine->apply_final_text("gedit", "abc", FinalAction::Write));
  ASSERT_TRUE(engine->apply_final_text("gedit", "", FinalAction::DeleteLast));
  for (const auto& e : keyboard->events()) {
    EXPECT_GE(e.injections_in_flight, before + 1) << fakes::describe(e);
  }
  // The erase step nests its own guard inside the final's.
  bool nested = false;
  for (const auto& e : keyboard->events()) nested |= e.injections_in_flight >= before + 2;
  EXPECT_TRUE(nested);
  EXPECT_EQ(INJECTIONS_IN_FLIGHT.load(), before);
  // The guard's end moves the deadline past the present moment. Input counts as quiet only after
  // it, so injection_quiet() is still false although no injection is in flight.
  EXPECT_GE(SUPPRESS_INPUT_UNTIL.load(), process_clock_millis() + 1);
  EXPECT_FALSE(injection_quiet());
}

TEST(InjectionGuard, EndRaisesTheDeadlineAndNeverLowersIt) {
  const auto start = SUPPRESS_INPUT_UNTIL.load();
  // An earlier test may have left the deadline high. Starting from the larger value makes base +
  // 10'150 higher than what is stored, so the first check sees a real raise.
  const std::uint64_t base = std::max<std::uint64_t>(start, 1'000'000);
  begin_injection_guard();
  // Each end needs a begin before it to keep the in-flight count balanced. The deadline becomes
  // the given time plus 150 ms: base + 10'000 gives base + 10'150.
  end_injection_guard_at(base + 10'000);
  EXPECT_EQ(SUPPRESS_INPUT_UNTIL.load(), base + 10'150);
  begin_injection_guard();
  // On its own this end would ask for base + 150. That is earlier than the stored deadline, so the
  // stored one stays.
  end_injection_guard_at(base);
  EXPECT_EQ(SUPPRESS_INPUT_UNTIL.load(), base + 10'150);
  // A time before the process start gives 0 instead of wrapping round in the unsigned result;
  // fractions of a millisecond are cut off, not rounded.
  EXPECT_EQ(process_clock_millis_at(process_clock_start() - std::chrono::seconds(1)), 0u);
  EXPECT_EQ(process_clock_millis_at(process_clock_start() + std::chrono::microseconds(2'999'999)),
            2'999u);
}

TEST(InjectionGuard, EndsWhenAnInjectorThrows) {
  class Throwing final : public Injector {
   public:
    // The name has to be one that the default profile lists, otherwise the engine would not call
    // this injector at all.
    std::string_view name() const override { return "keystroke"; }
    StepResult inject(std::string_view) override { throw std::runtime_error("bug"); }
    StepResult delete_chars(std::size_t) override { return Ok(); }
  };
  std::vector<std::unique_ptr<Injector>> injectors;
  injectors.push_back(std::make_unique<Throwing>());
  Injection engine(InjectionProfiles{}, std::move(injectors));
  const auto before = INJECTIONS_IN_FLIGHT.load();
  // The exception must reach the caller, and the guard must still be released on the way out. A
  // count left too high would keep later input suppressed.
  EXPECT_THROW((void)engine.apply_final_text("x", "y", FinalAction::Write), std::runtime_error);
  EXPECT_EQ(INJECTIONS_IN_FLIGHT.load(), before);
}

TEST(Concurrency, AFinalWaitsForRunningLiveTypingAndErasesWhatItTyped) {
  auto keyboard = std::make_shared<fakes::FakeKeyboard>();
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool typing_entered = false, release_typing = false;
  // Holds the live-typing thread inside the keyboard call until the test releases it. Returning
  // nullopt lets the event succeed, so "live" does get typed afterwards.
  keyboard->fail_if = [&](const KeyboardEvent& e) -> std::optional<std::string> {
    if (e.kind == KeyboardEvent::Kind::TypeText && e.text == "live") {
      std::unique_lock lock(gate_mutex);
      typing_entered = true;
      gate_cv.notify_all();
      // Waiting gives up the gate mutex, so the main thread can read typing_entered and later set
      // release_typing. The predicate covers spurious wake-ups and a release that came first.
      gate_cv.wait(lock, [&] { return release_typing; });
    }
    return std::nullopt;
  };
  auto engine =
      new_injection(builtin(), {keyboard, std::make_shared<fakes::FakeClipboardService>(), {}});
  std::thread live([&] { EXPECT_TRUE(engine->type_live_partial("gedit", "live")); });
  {
    std::unique_lock lock(gate_mutex);
    // The final may start only once live typing is under way; otherwise it could finish first and
    // leave "live" behind it in the document.
    gate_cv.wait(lock, [&] { return typing_entered; });
  }
  std::thread final_text(
      [&] { EXPECT_TRUE(engine->apply_final_text("gedit", "Final", FinalAction::Write)); });
  // The final's erase step is blocked on the live-text mutex while typing is held at the gate;
  // this cannot be observed without timing, so only the outcome is checked.
  {
    std::lock_guard lock(gate_mutex);
    release_typing = true;
  }
  gate_cv.notify_all();
  // Both threads use locals of this test by reference, so they must end before the document is
  // read and the locals go away.
  live.join();
  final_text.join();
  // Either order of entry leaves exactly the final text: erased "live", then "Final".
  EXPECT_EQ(keyboard->document(), "Final");
}

}  // namespace
}  // namespace quillor::injection

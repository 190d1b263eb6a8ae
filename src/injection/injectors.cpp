#include "injection/injectors.hpp"

#include <fmt/format.h>

#include <thread>

namespace quillor::injection {

using platform::Key;
using platform::KeyKind;

void sleep_thread(std::chrono::milliseconds duration) {
  // sleep_for resumes after a signal for the rest of the time.
  std::this_thread::sleep_for(duration);
}

std::vector<KeystrokeToken> tokenize_for_keystrokes(std::string_view text) {
  std::vector<KeystrokeToken> tokens;
  std::size_t run_start = 0;
  auto flush_run = [&](std::size_t end) {
    if (end > run_start) {
      tokens.push_back(
          {KeystrokeToken::Kind::Text, std::string(text.substr(run_start, end - run_start))});
    }
  };
  // Line feed and tab are single bytes that never occur inside a multi-byte UTF-8 sequence.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\t') continue;
    flush_run(i);
    tokens.push_back({c == '\n' ? KeystrokeToken::Kind::Return : KeystrokeToken::Kind::Tab, {}});
    run_start = i + 1;
  }
  flush_run(text.size());
  return tokens;
}

StepResult press_backspace(platform::KeyboardService& keyboard, std::size_t count) {
  auto connection = keyboard.open();
  if (!connection) return {Err(std::move(connection).error()), KeysSent::none};
  for (std::size_t i = 0; i < count; ++i) {
    auto clicked = (*connection)->click(Key::named(KeyKind::Backspace));
    if (!clicked) return Err(fmt::format("backspace failed: {}", clicked.error().chain()));
  }
  return Ok();
}

KeystrokeInjector::KeystrokeInjector(std::shared_ptr<platform::KeyboardService> keyboard)
    : keyboard_(std::move(keyboard)) {}

StepResult KeystrokeInjector::inject(std::string_view text) {
  auto connection = keyboard_->open();
  if (!connection) return {Err(std::move(connection).error()), KeysSent::none};
  auto& keys = **connection;
  // The whole text at once, so the characters the layout lacks take as few keymap changes as
  // the spare keys allow.
  keys.prepare(text);
  for (const auto& token : tokenize_for_keystrokes(text)) {
    switch (token.kind) {
      case KeystrokeToken::Kind::Text:
        if (auto r = keys.type_text(token.text); !r) {
          return Err(fmt::format("keystroke injection failed: {}", r.error().chain()));
        }
        break;
      case KeystrokeToken::Kind::Return:
        if (auto r = keys.click(Key::named(KeyKind::Return)); !r) {
          return Err(fmt::format("return key failed: {}", r.error().chain()));
        }
        break;
      case KeystrokeToken::Kind::Tab:
        if (auto r = keys.click(Key::named(KeyKind::Tab)); !r) {
          return Err(fmt::format("tab key failed: {}", r.error().chain()));
        }
        break;
    }
  }
  return Ok();
}

StepResult KeystrokeInjector::delete_chars(std::size_t count) {
  return press_backspace(*keyboard_, count);
}

ClipboardInjector::ClipboardInjector(std::shared_ptr<platform::ClipboardService> clipboard,
                                     std::shared_ptr<platform::KeyboardService> keyboard,
                                     Sleeper sleep)
    : clipboard_(std::move(clipboard)), keyboard_(std::move(keyboard)), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = sleep_thread;
}

namespace {

// Sends the paste chord. The connection closes on return, before the waits.
StepResult send_paste_chord(platform::KeyboardService& keyboard) {
  auto connection = keyboard.open();
  if (!connection) return {Err(std::move(connection).error()), KeysSent::none};
  auto& keys = **connection;
  const Key modifier = Key::named(KeyKind::PasteModifier);
  if (auto pressed = keys.press(modifier); !pressed) {
    return Err(fmt::format("paste modifier press failed: {}", pressed.error().chain()));
  }
  auto clicked = keys.click(Key::character_key(U'v'));
  auto released = keys.release(modifier);
  if (!clicked) return Err(fmt::format("paste key failed: {}", clicked.error().chain()));
  if (!released) {
    return Err(fmt::format("paste modifier release failed: {}", released.error().chain()));
  }
  return Ok();
}

}  // namespace

StepResult ClipboardInjector::inject(std::string_view text) {
  auto opened = clipboard_->open();
  if (!opened) {
    return {Err(std::move(opened).error().context("opening clipboard")), KeysSent::none};
  }
  auto& clipboard = **opened;

  // What cannot be read cannot be put back: the user's clipboard is left alone and the next
  // method writes the text.
  auto read = clipboard.read_text();
  if (!read) {
    return {Err(std::move(read).error().context("reading clipboard")), KeysSent::none};
  }

  auto offer = clipboard.offer_text(text);
  if (!offer) {
    return {Err(fmt::format("setting clipboard: {}", offer.error().chain())), KeysSent::none};
  }
  sleep_(CLIPBOARD_SET_DELAY);

  // Fetches that happen before the chord (a clipboard manager copying the new owner's text) do
  // not count as the target's.
  const std::uint64_t fetches_before_paste = clipboard.fetch_count();
  const auto paste_started = std::chrono::steady_clock::now();
  // A paste that did not go out whole leaves the dictated text on the clipboard, so the user
  // can still paste it.
  if (StepResult pasted = send_paste_chord(*keyboard_); !pasted) return pasted;

  // The target may still fetch the text: the old one goes back only once it has, or in time.
  sleep_(CLIPBOARD_RESTORE_DELAY);
  if (clipboard.fetch_count() <= fetches_before_paste) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - paste_started);
    if (waited < CLIPBOARD_FETCH_LIMIT) {
      (void)clipboard.wait_for_fetch_after(fetches_before_paste, CLIPBOARD_FETCH_LIMIT - waited);
    }
  }
  // Only plain text can be put back; a failed restore is not the paste's failure.
  auto restored = clipboard.restore_if_held(*offer, *read);
  if (restored && *restored && *read) clipboard.store();
  return Ok();
}

StepResult ClipboardInjector::delete_chars(std::size_t count) {
  return press_backspace(*keyboard_, count);
}

StepResult AxInjector::inject(std::string_view) {
  return {Err("ax injection is not implemented yet (stub) \u2014 falls back to next method"),
          KeysSent::none};
}

StepResult AxInjector::delete_chars(std::size_t) {
  return {Err("ax deletion is not implemented yet (stub) \u2014 falls back to next method"),
          KeysSent::none};
}

}  // namespace quillor::injection

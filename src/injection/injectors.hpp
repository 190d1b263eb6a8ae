#pragma once
// The writing methods: typed keystrokes, a clipboard paste, and a stub for accessibility
// insertion (no X11 counterpart). Injectors hold no state of their own and never log; every call
// runs synchronously on the calling thread (an injection task on the blocking pool) and blocks it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard/clipboard.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "runtime/result.hpp"

namespace quillor::injection {

// Between setting the clipboard and sending the paste chord.
inline constexpr std::chrono::milliseconds CLIPBOARD_SET_DELAY{50};
// Between the paste chord and restoring the old clipboard text, at the least.
inline constexpr std::chrono::milliseconds CLIPBOARD_RESTORE_DELAY{300};
// X11 targets fetch the pasted text lazily: the old text is put back only after the target has
// fetched the new one, or once this long has passed since the paste chord.
inline constexpr std::chrono::milliseconds CLIPBOARD_FETCH_LIMIT{2000};
// The longest a paste runs once its text is on the clipboard, the restore included.
inline constexpr std::chrono::milliseconds CLIPBOARD_PASTE_LIMIT =
    CLIPBOARD_SET_DELAY + CLIPBOARD_FETCH_LIMIT;

// Sleeps the calling thread for the whole duration.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_thread(std::chrono::milliseconds duration);

// Whether a failed step may have sent key events to the focused application. A step that fails
// to open the keyboard or the clipboard has sent none: what is on screen is still known.
enum class KeysSent { none, possibly };

// The answer of an injector's step. A failure also tells whether keys may have gone out; unless
// it says otherwise, they may have.
class StepResult : public Result<void> {
 public:
  StepResult() = default;
  StepResult(Result<void> result, KeysSent sent = KeysSent::possibly)  // NOLINT: implicit
      : Result<void>(std::move(result)), sent_(ok() ? KeysSent::none : sent) {}
  StepResult(Err failure, KeysSent sent = KeysSent::possibly)  // NOLINT: implicit
      : StepResult(Result<void>(std::move(failure)), sent) {}
  KeysSent keys_sent() const { return sent_; }

 private:
  KeysSent sent_ = KeysSent::none;
};

class Injector {
 public:
  virtual ~Injector() = default;
  virtual std::string_view name() const = 0;
  virtual StepResult inject(std::string_view text) = 0;
  // Deletes `count` characters (Unicode scalar values) before the caret.
  virtual StepResult delete_chars(std::size_t count) = 0;
};

struct KeystrokeToken {
  enum class Kind { Text, Return, Tab };
  Kind kind = Kind::Text;
  std::string text;  // for Kind::Text
  friend bool operator==(const KeystrokeToken&, const KeystrokeToken&) = default;
};

// Line feeds become Return, tabs become Tab, every other run (carriage returns and other control
// characters included) a Text token; empty runs give none.
std::vector<KeystrokeToken> tokenize_for_keystrokes(std::string_view text);

// Clicks Backspace `count` times on a connection of its own: the delete of both real injectors.
StepResult press_backspace(platform::KeyboardService& keyboard, std::size_t count);

class KeystrokeInjector final : public Injector {
 public:
  explicit KeystrokeInjector(std::shared_ptr<platform::KeyboardService> keyboard);
  std::string_view name() const override { return "keystroke"; }
  StepResult inject(std::string_view text) override;
  StepResult delete_chars(std::size_t count) override;

 private:
  std::shared_ptr<platform::KeyboardService> keyboard_;
};

class ClipboardInjector final : public Injector {
 public:
  ClipboardInjector(std::shared_ptr<platform::ClipboardService> clipboard,
                    std::shared_ptr<platform::KeyboardService> keyboard, Sleeper sleep);
  std::string_view name() const override { return "clipboard"; }
  StepResult inject(std::string_view text) override;
  StepResult delete_chars(std::size_t count) override;

 private:
  std::shared_ptr<platform::ClipboardService> clipboard_;
  std::shared_ptr<platform::KeyboardService> keyboard_;
  Sleeper sleep_;
};

// Accessibility insertion has no counterpart here: both operations fail at once, so the engine
// moves on to the next method.
class AxInjector final : public Injector {
 public:
  std::string_view name() const override { return "ax"; }
  StepResult inject(std::string_view text) override;
  StepResult delete_chars(std::size_t count) override;
};

}  // namespace quillor::injection

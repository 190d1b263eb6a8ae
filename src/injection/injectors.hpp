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

// Sleeps the calling thread for the whole duration.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_thread(std::chrono::milliseconds duration);

class Injector {
 public:
  virtual ~Injector() = default;
  virtual std::string_view name() const = 0;
  virtual Result<void> inject(std::string_view text) = 0;
  // Deletes `count` characters (Unicode scalar values) before the caret.
  virtual Result<void> delete_chars(std::size_t count) = 0;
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
Result<void> press_backspace(platform::KeyboardService& keyboard, std::size_t count);

class KeystrokeInjector final : public Injector {
 public:
  explicit KeystrokeInjector(std::shared_ptr<platform::KeyboardService> keyboard);
  std::string_view name() const override { return "keystroke"; }
  Result<void> inject(std::string_view text) override;
  Result<void> delete_chars(std::size_t count) override;

 private:
  std::shared_ptr<platform::KeyboardService> keyboard_;
};

class ClipboardInjector final : public Injector {
 public:
  ClipboardInjector(std::shared_ptr<platform::ClipboardService> clipboard,
                    std::shared_ptr<platform::KeyboardService> keyboard, Sleeper sleep);
  std::string_view name() const override { return "clipboard"; }
  Result<void> inject(std::string_view text) override;
  Result<void> delete_chars(std::size_t count) override;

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
  Result<void> inject(std::string_view text) override;
  Result<void> delete_chars(std::size_t count) override;
};

}  // namespace quillor::injection

#pragma once
// The synthetic keyboard-input service: typed text and single keys sent to whatever application
// has the keyboard focus.
//
// Thread contract: a service may be shared by any number of threads; each connection belongs to
// the one thread that opened it and is used and destroyed there.

#include <memory>
#include <string_view>

#include "runtime/result.hpp"

namespace quillor::platform {

enum class KeyKind {
  Return,
  Tab,
  Backspace,
  // The paste chord's modifier: Control on X11 (Command on macOS).
  PasteModifier,
  // A character key, typed with the current layout or through a temporarily remapped key.
  Character,
};

struct Key {
  KeyKind kind = KeyKind::Return;
  char32_t character = 0;  // for KeyKind::Character

  static constexpr Key named(KeyKind kind) { return Key{kind, 0}; }
  static constexpr Key character_key(char32_t c) { return Key{KeyKind::Character, c}; }
  friend bool operator==(const Key&, const Key&) = default;
};

// One open connection. Destroying it releases every key it still holds down and undoes any
// temporary change it made to the keyboard state (a backend may undo a keymap change a little
// later, once the receiving application has handled the keys typed with it).
class KeyboardConnection {
 public:
  virtual ~KeyboardConnection() = default;
  // Announces the whole text that the next type_text calls will type run by run (control
  // characters included or not), so a backend that has to prepare characters the layout lacks
  // does so once for all of it. Runs that do not follow it are typed on their own.
  virtual void prepare(std::string_view text) { (void)text; }
  // Types a run of text. Control characters in it are not typed.
  virtual Result<void> type_text(std::string_view text) = 0;
  virtual Result<void> click(Key key) = 0;  // press, then release
  virtual Result<void> press(Key key) = 0;
  virtual Result<void> release(Key key) = 0;
};

class KeyboardService {
 public:
  virtual ~KeyboardService() = default;
  // Opens a new connection with the service's default settings. The error names the service and
  // gives the reason.
  virtual Result<std::unique_ptr<KeyboardConnection>> open() = 0;
};

}  // namespace quillor::platform

/*
 * Simulates a keyboard whose connections share one text field, one event log and one list of held
 * keys, all guarded by the keyboard's mutex. Opening, typing, clicking, pressing and releasing all
 * pass through one function, which asks the failure hook, logs the event and then changes the text
 * or the held keys. Closing happens in the connection's destructor and goes straight to the log. A
 * paste is a click on v while the modifier is held, and its text is fetched after the mutex is
 * released.
 */
#include "fakes/keyboard_fake.hpp"

#include <algorithm>

#include "injection/input_suppression.hpp"
#include "runtime/unicode.hpp"

namespace quillor::fakes {

using platform::Key;
using platform::KeyKind;

KeyboardEvent kb_open() {
  return {KeyboardEvent::Kind::Open, {}, {}, 0};
}
KeyboardEvent kb_close() {
  return {KeyboardEvent::Kind::Close, {}, {}, 0};
}
KeyboardEvent kb_type(std::string text) {
  return {KeyboardEvent::Kind::TypeText, {}, std::move(text), 0};
}
KeyboardEvent kb_click(Key key) {
  return {KeyboardEvent::Kind::Click, key, {}, 0};
}
KeyboardEvent kb_press(Key key) {
  return {KeyboardEvent::Kind::Press, key, {}, 0};
}
KeyboardEvent kb_release(Key key) {
  return {KeyboardEvent::Kind::Release, key, {}, 0};
}

namespace {
std::string key_name(Key key) {
  switch (key.kind) {
    case KeyKind::Return:
      return "Return";
    case KeyKind::Tab:
      return "Tab";
    case KeyKind::Backspace:
      return "Backspace";
    case KeyKind::PasteModifier:
      return "PasteModifier";
    case KeyKind::Character:
      return "'" + from_scalars(std::u32string(1, key.character)) + "'";
  }
  return "?";
}
}  // namespace

std::string describe(const KeyboardEvent& e) {
  switch (e.kind) {
    case KeyboardEvent::Kind::Open:
      return "open";
    case KeyboardEvent::Kind::Close:
      return "close";
    case KeyboardEvent::Kind::TypeText:
      return "type \"" + e.text + "\"";
    case KeyboardEvent::Kind::Click:
      return "click " + key_name(e.key);
    case KeyboardEvent::Kind::Press:
      return "press " + key_name(e.key);
    case KeyboardEvent::Kind::Release:
      return "release " + key_name(e.key);
  }
  return "?";
}

// Keeps a reference to its keyboard, so the keyboard must outlive it. pressed_ lists this
// connection's own presses, while the keyboard's held_ mixes those of all connections.
class FakeKeyboardConnection final : public platform::KeyboardConnection {
 public:
  explicit FakeKeyboardConnection(FakeKeyboard& owner) : owner_(owner) {}
  // Takes the lock itself instead of calling apply, so fail_if is not asked and a close cannot be
  // refused.
  ~FakeKeyboardConnection() override {
    std::lock_guard lock(owner_.mutex_);
    // Closing releases whatever this connection still holds.
    for (const auto& key : pressed_) {
      // Removes one entry per press: if two connections hold the same key, closing one leaves the
      // other's entry. The key may already be gone if another connection released it.
      auto it = std::find(owner_.held_.begin(), owner_.held_.end(), key);
      if (it != owner_.held_.end()) owner_.held_.erase(it);
    }
    auto event = kb_close();
    event.injections_in_flight = injection::INJECTIONS_IN_FLIGHT.load();
    owner_.events_.push_back(event);
  }
  Result<void> type_text(std::string_view text) override {
    return owner_.apply(kb_type(std::string(text)));
  }
  Result<void> click(Key key) override { return owner_.apply(kb_click(key)); }
  Result<void> press(Key key) override {
    auto r = owner_.apply(kb_press(key));
    // A refused press never reached held_, so remembering it here could make the destructor drop
    // another connection's entry.
    if (r) pressed_.push_back(key);
    return r;
  }
  Result<void> release(Key key) override {
    auto r = owner_.apply(kb_release(key));
    if (r) {
      auto it = std::find(pressed_.begin(), pressed_.end(), key);
      if (it != pressed_.end()) pressed_.erase(it);
    }
    return r;
  }

 private:
  FakeKeyboard& owner_;
  std::vector<Key> pressed_;
};

Result<std::unique_ptr<platform::KeyboardConnection>> FakeKeyboard::open() {
  // A refused open yields no connection, so no close event follows it.
  if (auto r = apply(kb_open()); !r) return Err(std::move(r).error());
  return std::unique_ptr<platform::KeyboardConnection>(
      std::make_unique<FakeKeyboardConnection>(*this));
}

Result<void> FakeKeyboard::apply(KeyboardEvent event) {
  event.injections_in_flight = injection::INJECTIONS_IN_FLIGHT.load();
  std::function<std::optional<std::string>()> paste;
  {
    std::lock_guard lock(mutex_);
    // The hook runs with mutex_ held, so it must not call back into this keyboard. A refused event
    // is neither logged nor applied.
    if (fail_if) {
      if (auto failure = fail_if(event)) return Err(*failure);
    }
    events_.push_back(event);
    const bool modifier_held =
        std::find(held_.begin(), held_.end(), Key::named(KeyKind::PasteModifier)) != held_.end();
    switch (event.kind) {
      case KeyboardEvent::Kind::TypeText:
        // Typing "a\nb" leaves "ab"; a line break enters the field through a Return click.
        for (char32_t c : to_scalars(event.text)) {
          // The real service types no control characters either.
          if (c >= 0x20 && c != 0x7f) document_.push_back(c);
        }
        break;
      case KeyboardEvent::Kind::Click:
        switch (event.key.kind) {
          case KeyKind::Return:
            document_.push_back(U'\n');
            break;
          case KeyKind::Tab:
            document_.push_back(U'\t');
            break;
          case KeyKind::Backspace:
            // Removes one code point, so a letter followed by a combining accent takes two clicks.
            if (!document_.empty()) document_.pop_back();
            break;
          case KeyKind::Character:
            if (modifier_held && event.key.character == U'v') {
              // Copied here and called after unlocking. With no hook set, the click adds nothing,
              // not even the v.
              paste = on_paste;
            } else {
              document_.push_back(event.key.character);
            }
            break;
          case KeyKind::PasteModifier:
            break;
        }
        break;
      case KeyboardEvent::Kind::Press:
        held_.push_back(event.key);
        break;
      case KeyboardEvent::Kind::Release: {
        // Drops a single entry, so a key pressed twice needs two releases. Releasing a key that
        // isn't held still succeeds and is logged.
        auto it = std::find(held_.begin(), held_.end(), event.key);
        if (it != held_.end()) held_.erase(it);
        break;
      }
      case KeyboardEvent::Kind::Open:
      case KeyboardEvent::Kind::Close:
        break;
    }
  }
  if (paste) {
    // Outside the lock: the hook usually reads the fake clipboard.
    if (auto pasted = paste()) {
      // Other threads may have changed the text meanwhile; the paste goes at its current end.
      std::lock_guard lock(mutex_);
      document_ += to_scalars(*pasted);
    }
  }
  return Ok();
}

std::vector<KeyboardEvent> FakeKeyboard::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
void FakeKeyboard::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}
std::string FakeKeyboard::document() const {
  std::lock_guard lock(mutex_);
  return from_scalars(document_);
}
void FakeKeyboard::set_document(std::string text) {
  std::lock_guard lock(mutex_);
  document_ = to_scalars(text);
}
std::size_t FakeKeyboard::keys_held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace quillor::fakes

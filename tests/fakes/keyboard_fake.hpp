#pragma once
// A keyboard service that records every event and applies it to a simulated text field whose
// caret sits at the end, so tests can check both what was sent and what the user would see.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard/keyboard.hpp"

namespace quillor::fakes {

struct KeyboardEvent {
  enum class Kind { Open, Close, TypeText, Click, Press, Release };
  Kind kind = Kind::Open;
  platform::Key key{};
  std::string text;                        // for TypeText
  std::uint64_t injections_in_flight = 0;  // INJECTIONS_IN_FLIGHT when the event was sent
  friend bool operator==(const KeyboardEvent& a, const KeyboardEvent& b) {
    return a.kind == b.kind && a.key == b.key && a.text == b.text;
  }
};

// Short constructors for expected event lists.
KeyboardEvent kb_open();
KeyboardEvent kb_close();
KeyboardEvent kb_type(std::string text);
KeyboardEvent kb_click(platform::Key key);
KeyboardEvent kb_press(platform::Key key);
KeyboardEvent kb_release(platform::Key key);
std::string describe(const KeyboardEvent& event);

class FakeKeyboard final : public platform::KeyboardService {
 public:
  Result<std::unique_ptr<platform::KeyboardConnection>> open() override;

  // Decides the fate of each event before it takes effect: an error text fails it. Open events
  // are asked too.
  std::function<std::optional<std::string>(const KeyboardEvent&)> fail_if;
  // Called when v is clicked while the paste modifier is held; returns the pasted text.
  std::function<std::optional<std::string>()> on_paste;

  std::vector<KeyboardEvent> events() const;
  void clear_events();
  std::string document() const;
  void set_document(std::string text);
  // Keys pressed and not released, over all connections.
  std::size_t keys_held() const;

 private:
  friend class FakeKeyboardConnection;
  Result<void> apply(KeyboardEvent event);

  mutable std::mutex mutex_;
  std::vector<KeyboardEvent> events_;
  std::u32string document_;
  std::vector<platform::Key> held_;
};

}  // namespace quillor::fakes

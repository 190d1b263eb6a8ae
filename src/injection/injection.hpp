#pragma once
// The injection engine: writes final transcripts with the application's methods in order,
// deletes the segment it wrote last, and keeps live-typed text equal to the newest partial.
//
// Thread contract: one shared object; its operations block (they send keys and sleep) and run on
// the runtime's blocking pool, any number at once. The live-text mutex orders live typing against
// the erase step; the last-segment mutex is held only to take or replace the segment.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "injection/injectors.hpp"
#include "injection/profiles.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "runtime/result.hpp"

namespace quillor::injection {

// What the last successful final injection wrote, and where.
struct LastSegment {
  std::string text;    // exactly as handed to the injector
  std::string method;  // the injector's name
  std::string app;     // normalised application name: a delete-last elsewhere deletes nothing
  friend bool operator==(const LastSegment&, const LastSegment&) = default;
};

enum class FinalAction { Write, DeleteLast };

struct FinalOutcome {
  enum class Kind { Written, NothingWritten };
  Kind kind = Kind::NothingWritten;
  std::string method;  // the injector that wrote the text, for Kind::Written

  static FinalOutcome written(std::string method) { return {Kind::Written, std::move(method)}; }
  static FinalOutcome nothing_written() { return {Kind::NothingWritten, {}}; }
  friend bool operator==(const FinalOutcome&, const FinalOutcome&) = default;
};

class Injection {
 public:
  // `clipboard` takes a final text that cannot be written safely, so it reaches the user all the
  // same; none: such a text is dropped.
  Injection(InjectionProfiles profiles, std::vector<std::unique_ptr<Injector>> injectors,
            std::shared_ptr<platform::ClipboardService> clipboard = nullptr);
  Injection(const Injection&) = delete;
  Injection& operator=(const Injection&) = delete;

  // One final transcript: a delete-last of the last segment, or the text written with the first
  // of the application's methods that succeeds (after erasing live-typed text). When the live
  // text cannot be erased, nothing is typed over it: the text goes on the clipboard and the
  // erase error is the answer.
  Result<FinalOutcome> apply_final_text(std::string_view app, std::string_view text,
                                        FinalAction action);
  // Live typing: deletes the characters of the live text that differ from `text` and types the
  // rest. Fails without a key while the live text on screen is unknown.
  Result<void> type_live_partial(std::string_view app, std::string_view text);

  // The injector for live typing and erasing: "keystroke", else the application's first method.
  Result<Injector*> pick_live_injector(std::string_view app) const;
  // The methods to try for a final text, in order.
  std::vector<Injector*> injectors_for_app(std::string_view app) const;

  // Session start: live typing begins from nothing (and from a known state) again.
  void reset_live_text();

  const InjectionProfiles& profiles() const { return profiles_; }
  const std::vector<std::unique_ptr<Injector>>& injectors() const { return injectors_; }
  std::string live_text() const;
  // False after a live-typing or erase step failed once keys may have been sent: what is on
  // screen is then unknown, so live typing and erasing fail until the next session. A step
  // that failed before sending any key keeps the live text known.
  bool live_text_known() const;
  std::optional<LastSegment> last_segment() const;

 private:
  Result<void> erase_live_text(std::string_view app);
  Result<FinalOutcome> delete_last_segment(std::string_view app);
  void leave_on_clipboard(std::string_view text);

  const std::vector<std::unique_ptr<Injector>> injectors_;
  const InjectionProfiles profiles_;
  const std::shared_ptr<platform::ClipboardService> clipboard_;

  mutable std::mutex segment_mutex_;
  std::optional<LastSegment> last_segment_;

  mutable std::mutex live_mutex_;
  std::string live_text_;
  bool live_known_ = true;
};

struct InjectionServices {
  std::shared_ptr<platform::KeyboardService> keyboard;
  std::shared_ptr<platform::ClipboardService> clipboard;
  Sleeper sleep;  // empty: real thread sleeps
};

// Registers the keystroke, clipboard and ax injectors, in this order.
std::shared_ptr<Injection> new_injection(InjectionProfiles profiles, InjectionServices services);

}  // namespace quillor::injection

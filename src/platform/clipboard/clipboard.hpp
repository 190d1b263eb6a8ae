#pragma once
// The plain-text general clipboard.
//
// Thread contract: an open clipboard may be used from any thread. Implementations that live on a
// UI toolkit's main thread marshal each call there and block the caller until it has run; the
// waits below return at once when called on that main thread, since blocking it would stop the
// very transfer they wait for.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillor::platform {

// Names one text this process placed on the clipboard.
using OfferId = std::uint64_t;

// Every writer in the program goes through the one clipboard object, so a restore can tell its
// own offer from whatever came after it.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The current plain text; none when the clipboard holds no text.
  virtual Result<std::optional<std::string>> read_text() = 0;
  // Replaces the whole content with `text`; the answer names this offer.
  virtual Result<OfferId> offer_text(std::string_view text) = 0;
  Result<void> set_text(std::string_view text) {
    auto offered = offer_text(text);
    if (!offered) return Err(std::move(offered).error());
    return Ok();
  }
  // set_text, then hands the text to a clipboard manager (store()), so it outlives this process
  // where one runs. Fails as set_text does; nothing is stored then.
  Result<void> keep_text(std::string_view text) {
    if (auto set = set_text(text); !set) return set;
    store();
    return Ok();
  }
  // Removes all content.
  virtual Result<void> clear() = 0;
  // Puts `previous` back (clears when none) only while the clipboard still holds `offer`: a
  // later write of this program or a copy in another application is never undone. True when
  // it put something back.
  virtual Result<bool> restore_if_held(OfferId offer,
                                       const std::optional<std::string>& previous) = 0;

  // X11 selections are fetched lazily, when the pasting application asks. This counts how often
  // other applications fetched the text we placed last, so a paste can wait for its fetch.
  virtual std::uint64_t fetch_count() = 0;
  // Waits until fetch_count() exceeds `mark` or `timeout` passes; true when it did.
  virtual bool wait_for_fetch_after(std::uint64_t mark, std::chrono::milliseconds timeout) = 0;

  // Hands the current content to a clipboard manager, where one runs, so it outlives this
  // process. Does not wait.
  virtual void store() = 0;
};

class ClipboardService {
 public:
  virtual ~ClipboardService() = default;
  // The general clipboard; fails when the platform has none.
  virtual Result<std::shared_ptr<Clipboard>> open() = 0;
};

}  // namespace quillor::platform

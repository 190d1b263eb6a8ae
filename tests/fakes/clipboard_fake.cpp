/*
 * Keeps one optional text behind a mutex and writes each read, offer, clear, wait and store to a
 * log before any failure switch is looked at, so failed calls show up there too. Offers are
 * numbered upwards, and the number of the one in force decides whether a later restore may touch
 * the text. Fetches are counted apart from reads and leave no log entry.
 */
#include "fakes/clipboard_fake.hpp"

namespace quillor::fakes {

Result<std::optional<std::string>> FakeClipboard::read_text() {
  std::lock_guard lock(mutex_);
  log_.push_back("read");
  if (fail_read) return Err(*fail_read);
  return content_;
}

Result<platform::OfferId> FakeClipboard::offer_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  log_.push_back("set " + std::string(text));
  if (fail_set) return Err(*fail_set);
  content_ = std::string(text);
  // Numbers start at 1, which leaves 0 to mean that no offer is held.
  held_ = ++offers_;
  return held_;
}

Result<void> FakeClipboard::clear() {
  std::lock_guard lock(mutex_);
  log_.push_back("clear");
  if (fail_clear) return Err(*fail_clear);
  content_.reset();
  held_ = 0;
  return Ok();
}

Result<bool> FakeClipboard::restore_if_held(platform::OfferId offer,
                                            const std::optional<std::string>& previous) {
  {
    // The lock ends with this block because offer_text and clear take the same non-recursive
    // mutex.
    std::lock_guard lock(mutex_);
    if (held_ != offer) {
      log_.push_back("kept");
      return false;
    }
  }
  if (previous) {
    // This makes a new offer, so a second restore with the old number is "kept".
    if (auto set = offer_text(*previous); !set) return Err(std::move(set).error());
  } else if (auto cleared = clear(); !cleared) {
    return Err(std::move(cleared).error());
  }
  return true;
}

std::uint64_t FakeClipboard::fetch_count() {
  std::lock_guard lock(mutex_);
  return fetches_;
}

bool FakeClipboard::wait_for_fetch_after(std::uint64_t mark, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  log_.push_back("wait " + std::to_string(timeout.count()));
  // Answers at once, without sleeping: with mark 2, only a third fetch made beforehand gives true.
  return fetches_ > mark;
}

void FakeClipboard::store() {
  std::lock_guard lock(mutex_);
  log_.push_back("store");
}

std::optional<std::string> FakeClipboard::fetch() {
  std::lock_guard lock(mutex_);
  ++fetches_;
  return content_;
}

std::optional<std::string> FakeClipboard::content() const {
  std::lock_guard lock(mutex_);
  return content_;
}

void FakeClipboard::set_content(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  content_ = std::move(text);
  held_ = 0;
}

std::vector<std::string> FakeClipboard::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

Result<std::shared_ptr<platform::Clipboard>> FakeClipboardService::open() {
  if (fail_open) return Err(*fail_open);
  return std::shared_ptr<platform::Clipboard>(clipboard);
}

}  // namespace quillor::fakes

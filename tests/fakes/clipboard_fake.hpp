#pragma once
// An in-memory clipboard with failure switches and a fetch counter that a test (or the fake
// keyboard's paste hook) drives.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard/clipboard.hpp"

namespace quillor::fakes {

class FakeClipboard final : public platform::Clipboard {
 public:
  Result<std::optional<std::string>> read_text() override;
  Result<platform::OfferId> offer_text(std::string_view text) override;
  Result<void> clear() override;
  Result<bool> restore_if_held(platform::OfferId offer,
                               const std::optional<std::string>& previous) override;
  std::uint64_t fetch_count() override;
  bool wait_for_fetch_after(std::uint64_t mark, std::chrono::milliseconds timeout) override;
  void store() override;

  // What a pasting application does: takes the text and counts a fetch.
  std::optional<std::string> fetch();

  std::optional<std::string> content() const;
  // Another application's copy: no offer of ours is held afterwards.
  void set_content(std::optional<std::string> text);

  std::optional<std::string> fail_read;
  std::optional<std::string> fail_set;
  std::optional<std::string> fail_clear;

  // Operations in order: "read", "set <text>", "clear", "store", "wait <ms>", and "kept" for a
  // restore that found another text than its offer.
  std::vector<std::string> log() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> content_;
  std::uint64_t fetches_ = 0;
  platform::OfferId offers_ = 0;
  platform::OfferId held_ = 0;
  std::vector<std::string> log_;
};

class FakeClipboardService final : public platform::ClipboardService {
 public:
  FakeClipboardService() : clipboard(std::make_shared<FakeClipboard>()) {}
  Result<std::shared_ptr<platform::Clipboard>> open() override;

  std::shared_ptr<FakeClipboard> clipboard;
  std::optional<std::string> fail_open;
};

}  // namespace quillor::fakes

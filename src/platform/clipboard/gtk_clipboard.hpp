#pragma once
// The general clipboard (CLIPBOARD selection) through GTK.
//
// Thread contract: create the service on the GTK main thread after gtk_init; that thread is the
// one every GTK call is marshalled to. Clipboard calls from other threads post their work to
// the main loop and block until it has run (at most a few seconds, then they fail). Calls on
// the GTK main thread run inline; there the fetch wait answers at once instead of blocking the
// loop that serves the fetch.

#include <memory>

#include "platform/clipboard/clipboard.hpp"

namespace quillor::platform {

class GtkClipboardService final : public ClipboardService {
 public:
  // Fails when GTK has no display.
  static Result<std::shared_ptr<GtkClipboardService>> create();
  Result<std::shared_ptr<Clipboard>> open() override;

  explicit GtkClipboardService(std::shared_ptr<Clipboard> clipboard);

 private:
  std::shared_ptr<Clipboard> clipboard_;
};

}  // namespace quillor::platform

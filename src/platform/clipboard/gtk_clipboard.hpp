#pragma once
// The general clipboard (CLIPBOARD selection) through GTK.
//
// Thread contract: create the service on the GTK main thread after gtk_init; that thread is the
// one every GTK call is marshalled to. Clipboard calls from other threads post their work to
// the main loop and block until it has run (at most a few seconds, then they fail and their work
// is dropped unless it has started). Calls on
// the GTK main thread run inline; there the fetch wait answers at once instead of blocking the
// loop that serves the fetch.

#include <memory>
#include <string>

#include "platform/clipboard/clipboard.hpp"

namespace quillor::platform {

class GtkClipboardService final : public ClipboardService {
 public:
  // Always gives a service; when GTK has no display its open() fails with the reason.
  static std::shared_ptr<GtkClipboardService> create();
  Result<std::shared_ptr<Clipboard>> open() override;

  GtkClipboardService(std::shared_ptr<Clipboard> clipboard, std::string unavailable_reason);

 private:
  std::shared_ptr<Clipboard> clipboard_;
  std::string unavailable_reason_;
};

}  // namespace quillor::platform

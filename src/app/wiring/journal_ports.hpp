#pragma once
// The journal's ports over the shared state, the window shell's event bus and the GTK clipboard.

#include <memory>

#include "host/app.hpp"
#include "journal/journal.hpp"
#include "platform/clipboard/clipboard.hpp"

namespace quillor::core {
struct Core;
}

namespace quillor::wiring {

// The journal of the process. Holds Core weakly: the journal outlives no window, but a learning
// run's thread may end after the shell has released Core.
std::shared_ptr<journal::Journal> make_journal(
    const host::App& app, const std::shared_ptr<core::Core>& core,
    std::shared_ptr<platform::ClipboardService> clipboard);

}  // namespace quillor::wiring

#pragma once
// Waiting for the injections in flight before the process ends: a paste cut short leaves the
// dictated text on the clipboard in place of the user's own.

#include <chrono>
#include <functional>

namespace quillor::injection {

// Runs whatever the injections need from the waiting thread for at most the given time.
using Serve = std::function<void(std::chrono::milliseconds)>;

// Waits until no injection guard is open or `limit` has passed, calling `serve` with at most
// `step` between looks. True when none is left.
bool wait_for_injections(std::chrono::milliseconds limit, const Serve& serve,
                         std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace quillor::injection

#pragma once
// Main-thread access to the shell's records from the handles: the application kept alive, the
// record looked up by label, the body run on the main thread.

#include <cmath>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include "host/app_impl.hpp"
#include "host/main_thread.hpp"

namespace quillor::host::detail {

inline Err gone() {
  return Err("the application has ended");
}
inline Err no_window(std::string_view label) {
  return Err(fmt::format("window {} not found", label));
}
inline Err no_view(std::string_view label) {
  return Err(fmt::format("webview {} not found", label));
}

// Runs `fn(impl)` on the main thread with the application alive; answers its result.
template <class R, class F>
Result<R> with_app(const std::weak_ptr<AppImpl>& weak, F fn) {
  auto impl = weak.lock();
  if (!impl) return gone();
  return run_on_main([impl, fn = std::move(fn)]() mutable -> Result<R> { return fn(*impl); });
}

template <class R, class F>
Result<R> with_window(const std::weak_ptr<AppImpl>& weak, const std::string& label, F fn) {
  return with_app<R>(weak, [label, fn = std::move(fn)](AppImpl& impl) mutable -> Result<R> {
    auto* rec = impl.find_window(label);
    if (!rec) return no_window(label);
    return fn(impl, *rec);
  });
}

template <class R, class F>
Result<R> with_view(const std::weak_ptr<AppImpl>& weak, const std::string& label, F fn) {
  return with_app<R>(weak, [label, fn = std::move(fn)](AppImpl& impl) mutable -> Result<R> {
    auto* rec = impl.find_view(label);
    if (!rec) return no_view(label);
    return fn(impl, *rec);
  });
}

inline int logical(double v) {
  return static_cast<int>(std::lround(v));
}

}  // namespace quillor::host::detail

#pragma once
// The GTK main thread: every call into GTK or WebKit runs there. These helpers move work onto it
// from any thread.

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace quillor::host {

// Records the calling thread as the main thread (the one that initialised GTK). Called once.
void mark_main_thread();
bool is_main_thread();

// Runs `job` on the main thread later (never inline), in posting order.
void post_to_main(std::function<void()> job);

// Runs `job` on the main thread and waits for its result; inline when already there. Never call
// it from a thread the main thread may be waiting for.
template <class F>
auto run_on_main(F job) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (is_main_thread()) return job();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post_to_main([promise, job = std::move(job)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        promise->set_value();
      } else {
        promise->set_value(job());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future.get();
}

}  // namespace quillor::host

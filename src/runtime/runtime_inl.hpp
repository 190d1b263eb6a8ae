#pragma once
// Template bodies of runtime.hpp.

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <optional>
#include <type_traits>
#include <variant>

namespace quillor {

template <class Work>
TaskHandle Spawner::spawn(const asio::any_io_executor& executor, Work&& work) {
  TaskHandle handle;
  handle.state_ = make_state(executor);
  auto state = handle.state_;
  asio::co_spawn(state->executor, std::forward<Work>(work),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [state](std::exception_ptr ep) { finish(state, ep); }));
  return handle;
}

template <class F>
auto Runtime::run_on(asio::thread_pool& pool, F job) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Box = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::optional<Box> box =
      co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                    void(std::exception_ptr, std::optional<Box>)>(
          [&pool](auto handler, F job_fn) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [job_fn = std::move(job_fn), handler = std::move(handler),
                              work = std::move(work)]() mutable {
              std::exception_ptr escaped;
              std::optional<Box> out;
              try {
                if constexpr (std::is_void_v<R>) {
                  job_fn();
                  out.emplace();
                } else {
                  out.emplace(job_fn());
                }
              } catch (...) {
                escaped = std::current_exception();
                report_panic(panic_info_from(escaped));
              }
              auto ex = work.get_executor();
              asio::post(ex,
                         [handler = std::move(handler), escaped, out = std::move(out)]() mutable {
                           std::move(handler)(escaped, std::move(out));
                         });
            });
          },
          asio::use_awaitable, std::move(job));
  if constexpr (!std::is_void_v<R>) co_return std::move(*box);
}

}  // namespace quillor

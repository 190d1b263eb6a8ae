#include "runtime/runtime.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/thread.hpp"

namespace quillor {

void TaskHandle::abort() const {
  if (!state_) return;
  auto state = state_;
  // The signal belongs to the task's strand; emit it there.
  asio::dispatch(state->executor, [state] {
    if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const {
  return !state_ || state_->finished.load();
}

namespace {
bool is_cancellation(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace

std::shared_ptr<TaskHandle::State> Spawner::make_state(const asio::any_io_executor& executor) {
  auto state = std::make_shared<TaskHandle::State>();
  // Each task runs on its own strand, so abort() and the task never touch the signal at once.
  state->executor = asio::make_strand(executor);
  return state;
}

void Spawner::finish(const std::shared_ptr<TaskHandle::State>& state, std::exception_ptr ep) {
  state->finished.store(true);
  if (ep && !is_cancellation(ep)) report_panic(panic_info_from(ep));
}

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads, unsigned page_threads)
    : guard_(asio::make_work_guard(io_)),
      blocking_(blocking_threads == 0 ? 1 : blocking_threads),
      page_(page_threads == 0 ? 1 : page_threads) {
  if (worker_threads == 0) {
    worker_threads = std::max(2u, std::thread::hardware_concurrency());
  }
  for (unsigned i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] {
      set_current_thread_name("quillor-worker");
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler outside any task threw: report it and keep the worker alive.
          report_panic(panic_info_from(std::current_exception()));
        }
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::post_blocking(std::function<void()> job) {
  asio::post(blocking_, [job = std::move(job)] { run_guarded(job); });
}

void Runtime::post_page_work(std::function<void()> job) {
  asio::post(page_, [job = std::move(job)] { run_guarded(job); });
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  blocking_.stop();
  blocking_.join();
  page_.stop();
  page_.join();
}

}  // namespace quillor

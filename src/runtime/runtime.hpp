#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/panic.hpp"

namespace quillor {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// Handle of a spawned task. `abort()` delivers a terminal cancellation to the task's current
// wait; the task then ends at its next suspension point. Dropping the handle does not abort
// (tasks run detached unless someone keeps the handle). Thread-safe.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool finished() const;

 private:
  friend class Spawner;
  struct State {
    std::mutex mutex;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    asio::any_io_executor executor;
  };
  std::shared_ptr<State> state_;
};

// Spawns coroutines on an executor. Each task gets its own strand.
//
// Compiler note (g++ 12): by-value arguments with non-trivial destructors (shared_ptr, lambdas
// capturing one) passed into asio's awaitable initiations or coroutine parameters can be
// destroyed twice; co_await inside a switch case or inside an if condition has also produced
// invalid resumes. Capture raw pointers to state that the awaiting frame keeps alive, co_await
// in plain statements, and check new async code under the asan preset. Every escaping exception is
// reported through the panic hook and ends only that task.
//
// `work` is either a Task<void> or a callable answering one. Prefer the callable form for lambdas
// with captures: the callable is kept alive for the whole task (a lambda called on the spot would
// leave the coroutine with dangling captures).
class Spawner {
 public:
  template <class Work>
  static TaskHandle spawn(const asio::any_io_executor& executor, Work&& work);

 private:
  static std::shared_ptr<TaskHandle::State> make_state(const asio::any_io_executor& executor);
  static void finish(const std::shared_ptr<TaskHandle::State>& state, std::exception_ptr ep);
};

// The asynchronous runtime: an io_context run by worker threads, a pool for work that blocks
// (text injection, account requests), and a pool of its own for blocking work that a page starts
// (journal transfers, status and look-ups, the microphone preview's start and stop), so that no
// number of slow page calls can take the threads a dictation's injection or the account session
// needs. Lives for the whole process in the program; tests make their own.
class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 4,
                   unsigned page_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }

  // Starts a detached task; keep the handle to abort it.
  template <class Work>
  TaskHandle spawn(Work&& work) {
    return Spawner::spawn(executor(), std::forward<Work>(work));
  }

  // Runs `job` on the blocking pool and resumes the awaiting coroutine with its result on the
  // runtime's executor. An exception escaping `job` is reported as a fatal error and the awaiter
  // receives the exception.
  template <class F>
  auto run_blocking(F job) -> Task<std::invoke_result_t<F>> {
    return run_on(blocking_, std::move(job));
  }
  // The same on the page-work pool: for blocking work that a page call starts.
  template <class F>
  auto run_page_work(F job) -> Task<std::invoke_result_t<F>> {
    return run_on(page_, std::move(job));
  }

  // Fire-and-forget work on the blocking pool (guarded like every job).
  void post_blocking(std::function<void()> job);
  // The same on the page-work pool.
  void post_page_work(std::function<void()> job);

  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops the workers (pending tasks are dropped) and joins them.
  void shutdown();

 private:
  template <class F>
  static auto run_on(asio::thread_pool& pool, F job) -> Task<std::invoke_result_t<F>>;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  asio::thread_pool page_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace quillor

#include "runtime/runtime_inl.hpp"

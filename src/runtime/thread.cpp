/*
 * Starts pthreads with a chosen name and stack size and tracks who must join them. spawn_thread()
 * passes name and body to thread_entry() in one heap block, and the Thread it returns owns the
 * handle. started_ says whether a join is still owed, and moving, joining or detaching clears it.
 */
#include "runtime/thread.hpp"

#include <cstring>
#include <memory>

#include "runtime/panic.hpp"

namespace quillor {
namespace {

constexpr std::size_t kThreadNameMax = 15;

struct StartArgs {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* raw) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
  set_current_thread_name(args->name);
  run_guarded(args->body);
  return nullptr;
}

}  // namespace

void set_current_thread_name(const std::string& name) {
  const std::string cut = name.substr(0, kThreadNameMax);
  pthread_setname_np(pthread_self(), cut.c_str());
}

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Blocks until the thread held so far has ended, as its handle is about to be overwritten.
    join();
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (!started_) return;
  // Cleared first, so a later join() or the destructor does nothing.
  started_ = false;
  if (pthread_equal(handle_, pthread_self())) {
    pthread_detach(handle_);  // a thread cannot join itself
    return;
  }
  pthread_join(handle_, nullptr);
}

void Thread::detach() {
  if (!started_) return;
  started_ = false;
  pthread_detach(handle_);
}

Result<Thread> spawn_thread(std::string name, std::function<void()> body, std::size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return Err(std::strerror(rc));
    }
  }
  auto args = std::make_unique<StartArgs>(StartArgs{std::move(name), std::move(body)});
  Thread t;
  const int rc = pthread_create(&t.handle_, &attr, thread_entry, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Err(std::strerror(rc));
  args.release();  // owned by the new thread now
  // Set only after success, so on the error path the destructor of t does not join a handle that
  // was never filled.
  t.started_ = true;
  return t;
}

}  // namespace quillor

#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "runtime/result.hpp"

namespace quillor {

// A joinable native thread. Unlike std::thread it can be given a stack size, and its destructor
// joins (never terminates the process).
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return started_; }
  void join();
  void detach();

 private:
  friend Result<Thread> spawn_thread(std::string, std::function<void()>, std::size_t);
  pthread_t handle_{};
  bool started_ = false;
};

// Starts a named thread whose body runs under run_guarded (a fatal error is reported through the
// panic hook and ends only that thread). Linux limits thread names to 15 characters; longer
// names are cut to fit. A non-zero stack size gives the thread exactly that stack.
// Fails with the operating system's error text when the thread cannot be created.
Result<Thread> spawn_thread(std::string name, std::function<void()> body,
                            std::size_t stack_size = 0);

// Names the calling thread (cut to 15 characters).
void set_current_thread_name(const std::string& name);

}  // namespace quillor

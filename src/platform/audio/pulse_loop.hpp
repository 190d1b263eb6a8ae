#pragma once
// One connection to the audio server with an event thread of its own.
//
// Thread contract: the context's and its streams' callbacks run on the loop's thread with the
// loop's lock held. Any other thread takes the lock (PulseLoop::Lock) before it touches the
// context or a stream of it. Each connection is independent of every other, so listings and
// streams on different threads never share state.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/result.hpp"

namespace quillor::platform::pulse {

using Deadline = std::chrono::steady_clock::time_point;

// The client name the server shows for this program's connections and streams.
inline constexpr const char* kClientName = "quillor-dictate";

// Lets one connection of an audio system at a time go through the server's handshake. A
// PulseAudio server accepts only a short queue of pending connections and refuses the rest, so
// many listings and streams opened at once would fail; a handshake takes milliseconds.
class ConnectGate {
 public:
  std::timed_mutex mutex;
};

class PulseLoop {
 public:
  // Connects to the server that libpulse finds (PULSE_SERVER, else the session's own) and waits
  // until the connection is ready, at most until `deadline`, passing `gate` on the way. The
  // event thread takes `thread_name`.
  static Result<std::unique_ptr<PulseLoop>> connect(const char* thread_name, ConnectGate& gate,
                                                    Deadline deadline);
  // Disconnects and ends the event thread: no callback runs after this.
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  class Lock {
   public:
    explicit Lock(PulseLoop& loop) : loop_(loop) {
      pa_threaded_mainloop_lock(loop_.mainloop_.get());
    }
    ~Lock() { pa_threaded_mainloop_unlock(loop_.mainloop_.get()); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseLoop& loop_;
  };

  enum class Wait { Done, Lost, TimedOut };
  // With the lock held: waits until `done` holds, the connection is lost or `deadline` passes.
  // The lock is released while waiting.
  Wait wait(const std::function<bool()>& done, Deadline deadline);
  // With the lock held, on any thread (callbacks included): wakes every wait.
  void signal();

  pa_context* context() const { return context_.get(); }
  // With the lock held: the text of the connection's last error.
  std::string error_text() const;

 private:
  struct MainloopFree {
    void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
  };
  struct ContextUnref {
    void operator()(pa_context* c) const { pa_context_unref(c); }
  };

  PulseLoop() = default;
  static void on_context_state(pa_context* context, void* self);

  std::unique_ptr<pa_threaded_mainloop, MainloopFree> mainloop_;
  std::unique_ptr<pa_context, ContextUnref> context_;
  bool running_ = false;
};

// A pending server request: cancelled (its callback never runs) and released when it goes.
// Create and destroy it with the loop's lock held.
class PulseOperation {
 public:
  explicit PulseOperation(pa_operation* op = nullptr) : op_(op) {}
  ~PulseOperation() { reset(); }
  PulseOperation(const PulseOperation&) = delete;
  PulseOperation& operator=(const PulseOperation&) = delete;
  explicit operator bool() const { return op_ != nullptr; }
  void reset() {
    if (!op_) return;
    if (pa_operation_get_state(op_) == PA_OPERATION_RUNNING) pa_operation_cancel(op_);
    pa_operation_unref(op_);
    op_ = nullptr;
  }

 private:
  pa_operation* op_;
};

}  // namespace quillor::platform::pulse

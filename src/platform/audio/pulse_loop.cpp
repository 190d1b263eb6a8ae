/*
 * Runs one libpulse connection on a threaded mainloop and turns its callbacks into waits with a
 * deadline. connect() starts the event thread and waits for the handshake; later callers take the
 * lock, send requests and call wait(), which sleeps until a signal() and then tests its condition
 * again. Teardown disconnects under the lock, stops the thread without it, and then releases the
 * context.
 */
#include "platform/audio/pulse_loop.hpp"

#include <pulse/rtclock.h>

namespace quillor::platform::pulse {
namespace {

struct Timer {
  PulseLoop* loop;
  bool fired = false;
};

void on_timer(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*tv*/,
              void* user) {
  auto* timer = static_cast<Timer*>(user);
  timer->fired = true;
  timer->loop->signal();
}

}  // namespace

Result<std::unique_ptr<PulseLoop>> PulseLoop::connect(const char* thread_name, ConnectGate& gate,
                                                      Deadline deadline) {
  std::unique_lock passing(gate.mutex, std::defer_lock);
  // The gate and the handshake share one deadline: of 3 s, 1 s spent waiting here leaves 2 s for
  // the rest.
  if (!passing.try_lock_until(deadline)) return Err("the audio server did not answer in time");
  std::unique_ptr<PulseLoop> loop(new PulseLoop());
  loop->mainloop_.reset(pa_threaded_mainloop_new());
  if (!loop->mainloop_) return Err("the audio server connection could not be set up");
  pa_threaded_mainloop_set_name(loop->mainloop_.get(), thread_name);
  loop->context_.reset(
      pa_context_new(pa_threaded_mainloop_get_api(loop->mainloop_.get()), kClientName));
  if (!loop->context_) return Err("the audio server connection could not be set up");
  // Set before connecting, so that each state change of the handshake wakes the wait below.
  pa_context_set_state_callback(loop->context_.get(), &PulseLoop::on_context_state, loop.get());
  if (pa_threaded_mainloop_start(loop->mainloop_.get()) < 0) {
    return Err("the audio server connection could not start its thread");
  }
  loop->running_ = true;

  // Declared after `loop`, so an early return releases it before ~PulseLoop() joins the thread.
  Lock lock(*loop);
  if (pa_context_connect(loop->context(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    return Err("connecting to the audio server: " + loop->error_text());
  }
  const Wait waited = loop->wait(
      [&] { return pa_context_get_state(loop->context()) == PA_CONTEXT_READY; }, deadline);
  if (waited == Wait::Lost) return Err("connecting to the audio server: " + loop->error_text());
  if (waited == Wait::TimedOut) return Err("the audio server did not answer in time");
  return loop;
}

PulseLoop::~PulseLoop() {
  if (!mainloop_) return;
  if (context_) {
    Lock lock(*this);
    pa_context_set_state_callback(context_.get(), nullptr, nullptr);
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
      pa_context_disconnect(context_.get());
    }
  }
  // Must run without the lock, which the event thread needs to finish, and not on that thread,
  // which cannot join itself.
  if (running_) pa_threaded_mainloop_stop(mainloop_.get());  // joins the event thread
  context_.reset();
}

PulseLoop::Wait PulseLoop::wait(const std::function<bool()>& done, Deadline deadline) {
  const auto lost = [this] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get())); };
  if (done()) return Wait::Done;
  if (lost()) return Wait::Lost;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return Wait::TimedOut;
  Timer timer{this};
  // A deadline 1.5 s ahead becomes 1,500,000 µs added to libpulse's own clock, so the two clocks
  // are not compared.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  pa_time_event* event = pa_context_rttime_new(
      context_.get(), pa_rtclock_now() + static_cast<pa_usec_t>(us), &on_timer, &timer);
  if (event == nullptr) return Wait::TimedOut;
  Wait result = Wait::TimedOut;
  for (;;) {
    // Any signal wakes this loop, so the condition is tested each time, and before the timer: an
    // answer that arrives with the deadline still counts.
    if (done()) {
      result = Wait::Done;
      break;
    }
    if (lost()) {
      result = Wait::Lost;
      break;
    }
    if (timer.fired) break;
    pa_threaded_mainloop_wait(mainloop_.get());
  }
  // `timer` lives on this stack frame, so its event must go before the return.
  pa_threaded_mainloop_get_api(mainloop_.get())->time_free(event);
  return result;
}

void PulseLoop::signal() {
  // 0: do not block until a waiter accepts, which wait() does not do.
  pa_threaded_mainloop_signal(mainloop_.get(), 0);
}

std::string PulseLoop::error_text() const {
  return pa_strerror(pa_context_errno(context_.get()));
}

void PulseLoop::on_context_state(pa_context* /*context*/, void* self) {
  static_cast<PulseLoop*>(self)->signal();
}

}  // namespace quillor::platform::pulse

#pragma once
// Drives one gateway session on the test's own io_context in virtual time (ManualClock) while
// its sockets talk to a real local gateway: time stands still unless the test advances it.

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "runtime/clock.hpp"
#include "stream/session.hpp"

namespace quillor {

inline void PrintTo(const StreamEvent& e, std::ostream* os) {
  std::visit(
      [os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, StreamEvent::Ready>) *os << "Ready";
        if constexpr (std::is_same_v<T, StreamEvent::Reconnecting>) *os << "Reconnecting";
        if constexpr (std::is_same_v<T, StreamEvent::Partial>) *os << "Partial(" << v.text << ")";
        if constexpr (std::is_same_v<T, StreamEvent::Final>)
          *os << "Final(" << v.text << ", " << v.delete_last << ")";
        if constexpr (std::is_same_v<T, StreamEvent::Error>)
          *os << "Error(" << v.code << ", " << v.message << ", " << v.retryable << ")";
        if constexpr (std::is_same_v<T, StreamEvent::Closed>) *os << "Closed";
      },
      e.value);
}

inline StreamConfig test_config(std::string url, std::string token = "tok-123") {
  StreamConfig c;
  c.url = std::move(url);
  c.token = std::move(token);
  c.language = "sv";
  c.app_category = "ehr";
  return c;
}

// A block whose samples all carry `tag`, so blocks can be told apart at the gateway.
inline AudioBlock tagged_block(std::int16_t tag, std::size_t n = 320) {
  return AudioBlock(n, tag);
}

class SessionHarness {
 public:
  SessionHarness() : clock(std::make_shared<ManualClock>(io)) {}

  // `connector`: the WebSocket connector when none.
  void open(StreamConfig config, Clock::duration connect_timeout = CONNECT_ATTEMPT_TIMEOUT,
            std::shared_ptr<GatewayConnector> connector = nullptr) {
    StreamSessionOptions options;
    options.clock = clock;
    options.connect_timeout = connect_timeout;
    options.connector = std::move(connector);
    handle = open_stream_session(io.get_executor(), std::move(config), std::move(options));
  }

  void send(StreamCommand command) { handle.commands.send(std::move(command)); }

  // Runs real I/O with time frozen until `done` holds; false after `limit` of real time.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      clock->run_until_idle();
      collect();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
  }
  // Runs real I/O for a short real window; for checking that nothing happens.
  void pump_for(std::chrono::milliseconds window) {
    pump_until([] { return false; }, window);
  }
  bool pump_until_events(std::size_t n) {
    return pump_until([&] { return events.size() >= n; });
  }
  bool pump_until_closed() {
    return pump_until([&] { return closed(); });
  }

  void advance(Clock::duration d) {
    clock->advance(d);
    collect();
  }

  bool closed() const { return !events.empty() && events.back().is<StreamEvent::Closed>(); }

  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.is<T>() ? 1 : 0;
    return n;
  }

  boost::asio::io_context io;
  std::shared_ptr<ManualClock> clock;
  StreamHandle handle;
  std::vector<StreamEvent> events;
  std::vector<Clock::time_point> event_times;

 private:
  void collect() {
    while (auto e = handle.events.try_receive()) {
      events.push_back(std::move(*e));
      event_times.push_back(clock->now());
    }
  }
};

}  // namespace quillor

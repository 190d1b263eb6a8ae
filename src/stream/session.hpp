#pragma once
// The gateway session: one detached task per dictation that streams audio to the gateway,
// reports its transcripts, replays the audio since the last final transcript after a broken
// connection and retries failed connections with a growing wait.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "stream/stream_types.hpp"
#include "stream/transport.hpp"

namespace quillor {

struct StreamSessionOptions {
  // Backoff waits, the end drain and the connection-attempt bound; real time when none.
  std::shared_ptr<Clock> clock;
  // The WebSocket connector when none.
  std::shared_ptr<GatewayConnector> connector;
  Clock::duration connect_timeout = CONNECT_ATTEMPT_TIMEOUT;
};

// Creates both queues, starts the session task on `executor` (on a strand of its own) and
// returns at once, before any connection is tried. Cannot fail; every failure arrives later as
// an event, and `StreamEvent::Closed` is always the last one.
StreamHandle open_stream_session(const boost::asio::any_io_executor& executor, StreamConfig config,
                                 StreamSessionOptions options = {});
inline StreamHandle open_stream_session(Runtime& runtime, StreamConfig config,
                                        StreamSessionOptions options = {}) {
  return open_stream_session(runtime.executor(), std::move(config), std::move(options));
}

// The task itself; ends only by itself.
Task<void> run_stream_session(StreamConfig config, Receiver<StreamCommand> commands,
                              Sender<StreamEvent> events, StreamSessionOptions options);

}  // namespace quillor

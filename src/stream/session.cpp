// GCC 12 reports a moved-from vector inside std::variant in the queue's try_receive as maybe
// uninitialised when it is inlined into a coroutine frame; it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "stream/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "runtime/log.hpp"
#include "runtime/unicode.hpp"
#include "stream/protocol.hpp"
#include "stream/replay_buffer.hpp"

namespace quillor {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "quillor_dictate_desktop::stream";

// How a finished connection leaves run(): reconnect opens another one, stop ends the session.
enum class Next { reconnect, stop };

// Merges lambdas into one visitor for std::visit. An alternative that no lambda accepts fails to
// compile, so a new message or command kind cannot be forgotten at the visits below.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Whole seconds read as seconds, anything else as milliseconds: 10000 ms gives "10 s", 1500 ms
// gives "1500 ms".
std::string describe_duration(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

class Session {
 public:
  Session(StreamConfig config, Receiver<StreamCommand> commands, Sender<StreamEvent> events,
          StreamSessionOptions options)
      : config_(std::move(config)),
        commands_(std::move(commands)),
        events_(std::move(events)),
        clock_(options.clock ? std::move(options.clock) : std::make_shared<SteadyClock>()),
        connector_(options.connector ? std::move(options.connector) : make_websocket_connector()),
        connect_timeout_(options.connect_timeout),
        rng_(std::random_device{}()) {}

  Task<void> run() {
    for (;;) {
      auto connection = co_await connect_gateway();
      if (!connection) {
        ++attempts_;
        log::warn(kTarget, "gateway connect attempt {} failed: {}", attempts_,
                  connection.error().chain());
        if (attempts_ >= MAX_CONNECT_ATTEMPTS) {
          emit(StreamEvent::Error{"PROVIDER_UNAVAILABLE", "gateway unreachable", false});
          break;
        }
        emit(StreamEvent::Reconnecting{});
        const bool again = co_await back_off();
        if (!again) break;
        continue;
      }
      attempts_ = 0;
      heard_ = false;
      GatewayConnection& conn = **connection;
      const Next next = co_await stream(conn);
      conn.drop();
      if (next == Next::stop) break;
      emit(StreamEvent::Reconnecting{});
      // A gateway that accepts and closes before saying anything is failing: reconnecting at
      // once would hammer it, resending the whole replay buffer each time.
      if (!heard_) {
        const bool again = co_await back_off();
        if (!again) break;
      }
    }
    emit(StreamEvent::Closed{});
  }

 private:
  // The send result is discarded: a controller that no longer listens does not by itself stop the
  // session.
  void emit(StreamEvent event) { (void)events_.send(std::move(event)); }

  // One attempt, bounded in total; the command queue waits meanwhile.
  Task<ConnectResult> connect_gateway() {
    // A bad URL or token is returned like any failed attempt, so run() counts it and backs off as
    // it would for a network failure.
    auto endpoint = parse_gateway_url(config_.url);
    if (!endpoint) co_return Err(std::move(endpoint).error().context("invalid gateway URL"));
    auto authorization = bearer_header_value(config_.token);
    if (!authorization) co_return Err(std::move(authorization).error());

    auto [tx, rx] = make_queue<ConnectResult>();
    const auto executor = co_await boost::asio::this_coro::executor;
    auto pending =
        connector_->start(executor, std::move(*endpoint), std::move(*authorization), std::move(tx));
    const auto deadline = clock_->now() + connect_timeout_;
    for (;;) {
      // The result is checked before the deadline, so an answer that arrives just in time wins.
      // Waking up proves nothing by itself; each pass checks the state again.
      if (auto result = rx.try_receive()) co_return std::move(*result);
      if (rx.is_closed()) break;
      if (clock_->now() >= deadline) break;
      co_await (rx.wait() || clock_->sleep_until(deadline));
    }
    // The result may have been queued between the receive and the checks that left the loop. This
    // second look returns it instead of throwing away an open connection.
    if (auto result = rx.try_receive()) co_return std::move(*result);
    pending->abandon();
    co_return Err(Error(fmt::format("no answer within {}", describe_duration(connect_timeout_)))
                      .context("gateway connect failed"));
  }

  // Waits the backoff, then doubles it up to MAX_BACKOFF; answers as wait_backoff.
  Task<bool> back_off() {
    const bool again = co_await wait_backoff();
    if (again) backoff_ = std::min<Clock::duration>(backoff_ * 2, MAX_BACKOFF);
    co_return again;
  }

  // Answers whether to try again (false: End or the end of the command queue).
  Task<bool> wait_backoff() {
    // Fixed once, so commands that arrive during the wait do not prolong it.
    const auto deadline = clock_->now() + backoff_;
    for (;;) {
      // Commands are still consumed while offline: audio and a commit are kept for the next
      // connection, and a cancel discards both.
      while (auto command = commands_.try_receive()) {
        if (std::holds_alternative<StreamCommand::End>(command->value)) co_return false;
        std::visit(Overload{
                       [&](StreamCommand::Audio& a) { buffer_.push(std::move(a.samples)); },
                       [&](StreamCommand::Commit&) { buffer_.commit_pending = true; },
                       [&](StreamCommand::Cancel&) { buffer_.clear(); },
                       [&](StreamCommand::End&) {},
                   },
                   command->value);
      }
      // Checked after the queue has been emptied, so commands sent before the sender went away are
      // still handled.
      if (commands_.is_closed()) co_return false;
      if (clock_->now() >= deadline) co_return true;
      auto which = co_await (commands_.wait() || clock_->sleep_until(deadline));
      // Index 1 is the second operand, the timer.
      if (which.index() == 1) co_return true;
    }
  }

  // Called once per connection, so each reconnect introduces itself under a fresh session id.
  SessionStart make_start() const {
    SessionStart s;
    s.session_id = new_session_id();
    s.language = config_.language;
    s.mode = config_.mode;
    s.style = config_.style;
    s.app_category = config_.app_category;
    s.interim_results = config_.interim_results;
    // Keyterms are ordered by importance, so cutting at MAX_KEYTERMS drops the least important: of
    // 60, the first 50 are sent.
    const auto n = std::min(config_.keyterms.size(), MAX_KEYTERMS);
    s.keyterms.assign(config_.keyterms.begin(), config_.keyterms.begin() + static_cast<long>(n));
    s.snippets = config_.snippets;
    return s;
  }

  // Stamps the moment of sending, so a commit repeated after a reconnect carries a new time.
  static std::string commit_text() {
    return encode_client_message(AudioCommit{unix_millis(std::chrono::system_clock::now())});
  }

  // Serves one open connection. The start message goes first, then the buffered audio, then a
  // pending commit, and only then are new commands read, so live audio follows the replayed audio
  // in order. A failed send here ends the connection with buffer_ intact.
  Task<Next> stream(GatewayConnection& conn) {
    if (!co_await conn.send_text(encode_client_message(make_start()))) co_return Next::reconnect;
    // The sends suspend, but buffer_ cannot change under this loop, because only this coroutine
    // touches it.
    for (const auto& block : buffer_.blocks()) {
      const auto bytes = samples_to_le_bytes(block);
      if (!co_await conn.send_binary(bytes)) co_return Next::reconnect;
    }
    if (buffer_.commit_pending && !co_await conn.send_text(commit_text()))
      co_return Next::reconnect;

    auto& incoming = conn.incoming();
    for (;;) {
      // A closed queue counts as ready too; otherwise its end would go unnoticed and the loop
      // could wait on it without progress.
      const bool command_ready = commands_.size() > 0 || commands_.is_closed();
      const bool frame_ready = incoming.size() > 0 || incoming.is_closed();
      if (!command_ready && !frame_ready) {
        co_await (commands_.wait() || incoming.wait());
        continue;
      }
      // With both sides ready a fair coin picks one, so steady audio cannot starve the
      // transcripts, nor the reverse. The coin is drawn only in that case.
      const bool take_command = command_ready && (!frame_ready || coin_(rng_));
      std::optional<Next> next;
      if (take_command) {
        auto command = commands_.try_receive();
        // Empty although ready means the command queue is closed and used up. The session says
        // goodbye but, unlike after End, does not wait for the gateway's answer.
        if (!command) {
          (void)co_await conn.send_text(encode_client_message(SessionEnd{}));
          co_return Next::stop;
        }
        next = co_await on_command(conn, std::move(*command));
      } else {
        auto frame = incoming.try_receive();
        // The reader always reports how it ended; a silent end reads as the gateway closing.
        next = frame ? on_frame(std::move(*frame)) : std::optional<Next>(Next::reconnect);
      }
      if (next) co_return *next;
    }
  }

  // Carries out one command; nullopt means that the connection stays in use.
  Task<std::optional<Next>> on_command(GatewayConnection& conn, StreamCommand command) {
    if (auto* audio = std::get_if<StreamCommand::Audio>(&command.value)) {
      // The bytes are made before the samples are moved away, and the block is buffered before it
      // is sent, so a failed send leaves it ready for the next connection.
      const auto bytes = samples_to_le_bytes(audio->samples);
      buffer_.push(std::move(audio->samples));
      if (!co_await conn.send_binary(bytes)) co_return Next::reconnect;
      co_return std::nullopt;
    }
    if (std::holds_alternative<StreamCommand::Commit>(command.value)) {
      // Set before the send for the same reason: a commit lost with the connection is sent again
      // after the replay.
      buffer_.commit_pending = true;
      if (!co_await conn.send_text(commit_text())) co_return Next::reconnect;
      co_return std::nullopt;
    }
    if (std::holds_alternative<StreamCommand::Cancel>(command.value)) {
      // Cleared first, so cancelled audio is not replayed even if the message fails to go out.
      buffer_.clear();
      (void)co_await conn.send_text(encode_client_message(SessionCancel{}));
      co_return std::nullopt;
    }
    (void)co_await conn.send_text(encode_client_message(SessionEnd{}));
    // Final transcripts that arrive from here on are not reported, since the drain looks only for
    // the end.
    co_await drain_until_closed(conn);
    co_return Next::stop;
  }

  std::optional<Next> on_frame(IncomingFrame frame) {
    if (frame.kind == IncomingFrame::Kind::text || frame.kind == IncomingFrame::Kind::other) {
      // Only a connection the gateway answered on resets the wait.
      heard_ = true;
      backoff_ = INITIAL_BACKOFF;
    }
    switch (frame.kind) {
      case IncomingFrame::Kind::other:
        return std::nullopt;
      case IncomingFrame::Kind::end:
        return Next::reconnect;
      case IncomingFrame::Kind::error:
        log::warn(kTarget, "gateway stream error: {}", frame.data);
        return Next::reconnect;
      case IncomingFrame::Kind::text:
        break;
    }
    auto message = decode_server_message(frame.data);
    if (!message) {
      log::debug(kTarget, "ignoring unparseable server message: {}", message.error().chain());
      return std::nullopt;
    }
    return std::visit(
        Overload{
            [&](SessionReady& m) -> std::optional<Next> {
              log::debug(kTarget, "session ready keyterms_applied={}", m.keyterms_applied);
              emit(StreamEvent::Ready{});
              return std::nullopt;
            },
            [&](TranscriptPartial& m) -> std::optional<Next> {
              log::trace(kTarget, "partial seq={} chars={}", m.seq, scalar_count(m.text));
              emit(StreamEvent::Partial{std::move(m.text)});
              return std::nullopt;
            },
            [&](TranscriptFinal& m) -> std::optional<Next> {
              log::debug(kTarget, "final seq={} chars={} provider_ms={} postproc_ms={}", m.seq,
                         scalar_count(m.text), m.latency_ms.provider, m.latency_ms.postproc);
              buffer_.clear();
              emit(StreamEvent::Final{std::move(m.text), m.delete_last});
              return std::nullopt;
            },
            [&](SessionError& m) -> std::optional<Next> {
              log::warn(kTarget, "session error code={} retryable={}", to_text(m.code),
                        m.retryable);
              emit(StreamEvent::Error{std::string(to_text(m.code)), std::move(m.message),
                                      m.retryable});
              if (!m.retryable) return Next::stop;
              return std::nullopt;
            },
            [&](SessionClosed& m) -> std::optional<Next> {
              log::debug(kTarget, "session closed by server reason={}", m.reason);
              return std::nullopt;
            },
        },
        *message);
  }

  // After "session.end": waits for "session.closed", the end of the stream or the deadline;
  // everything else that arrives meanwhile is dropped unseen.
  Task<void> drain_until_closed(GatewayConnection& conn) {
    const auto deadline = clock_->now() + END_DRAIN_TIMEOUT;
    auto& incoming = conn.incoming();
    for (;;) {
      while (auto frame = incoming.try_receive()) {
        if (frame->kind == IncomingFrame::Kind::end || frame->kind == IncomingFrame::Kind::error)
          co_return;
        if (frame->kind == IncomingFrame::Kind::text) {
          auto message = decode_server_message(frame->data);
          if (message && std::holds_alternative<SessionClosed>(*message)) co_return;
        }
      }
      // Reached with the queue empty, so frames already delivered are examined before the deadline
      // counts.
      if (incoming.is_closed() || clock_->now() >= deadline) co_return;
      auto which = co_await (incoming.wait() || clock_->sleep_until(deadline));
      if (which.index() == 1) co_return;
    }
  }

  StreamConfig config_;
  Receiver<StreamCommand> commands_;
  Sender<StreamEvent> events_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<GatewayConnector> connector_;
  Clock::duration connect_timeout_;
  ReplayBuffer buffer_;
  Clock::duration backoff_ = INITIAL_BACKOFF;
  std::uint32_t attempts_ = 0;
  bool heard_ = false;  // the current connection delivered a message
  std::minstd_rand rng_;
  std::bernoulli_distribution coin_{0.5};
};

}  // namespace

// The parameters are taken by value and the Session lives in this coroutine's frame, so a detached
// run depends on nothing of the caller's.
Task<void> run_stream_session(StreamConfig config, Receiver<StreamCommand> commands,
                              Sender<StreamEvent> events, StreamSessionOptions options) {
  Session session(std::move(config), std::move(commands), std::move(events), std::move(options));
  co_await session.run();
}

StreamHandle open_stream_session(const boost::asio::any_io_executor& executor, StreamConfig config,
                                 StreamSessionOptions options) {
  // The caller keeps one end of each queue. Dropping the command sender closes that queue, which
  // the session treats as a request to finish.
  auto [command_tx, command_rx] = make_queue<StreamCommand>();
  auto [event_tx, event_rx] = make_queue<StreamEvent>();
  Spawner::spawn(executor, run_stream_session(std::move(config), std::move(command_rx),
                                              std::move(event_tx), std::move(options)));
  return {std::move(command_tx), std::move(event_rx)};
}

}  // namespace quillor

#pragma once
// A local dictation gateway for tests, bound to 127.0.0.1, serving ws or wss. Each connection
// follows a script (how the upgrade is answered, what to send on which cue, when to drop) and
// everything it receives is recorded per connection. Runs on a thread of its own; every public
// member is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor::test_gateway {

struct Action {
  enum class Kind { send_text, close, drop };
  Kind kind = Kind::send_text;
  std::string text;

  static Action raw(std::string text);  // any text frame, verbatim
  static Action ready(std::uint32_t keyterms_applied = 0);
  static Action partial(std::string text, std::uint64_t seq = 1);
  static Action final_text(std::string text, bool delete_last = false, std::uint64_t seq = 1);
  static Action error(std::string code, std::string message, bool retryable);
  static Action closed(std::string reason);
  static Action close();  // WebSocket close handshake
  static Action drop();   // TCP closed without a close frame
};

enum class Admission {
  upgrade,           // accept the upgrade and follow the cues
  refuse,            // close TCP at once, before reading the request
  reject,            // answer the upgrade with HTTP `status`
  accept_and_close,  // accept the upgrade, then close at once
  accept_and_hang,   // accept TCP and never answer anything
};

// What a connection reacts to: its opening, a client text message by type, or any binary frame.
enum class Cue { open, session_start, audio_commit, session_cancel, session_end, binary };

struct ConnectionScript {
  Admission admission = Admission::upgrade;
  unsigned status = 401;
  std::vector<std::pair<Cue, std::vector<Action>>> reactions;
  // TCP is closed right after this many frames (text and binary) have arrived.
  std::optional<std::size_t> drop_after_frames;

  ConnectionScript& on(Cue cue, std::vector<Action> actions) {
    reactions.emplace_back(cue, std::move(actions));
    return *this;
  }
  static ConnectionScript admit(Admission a, unsigned status = 401) {
    ConnectionScript s;
    s.admission = a;
    s.status = status;
    return s;
  }
  // Answers "session.start" with "session.ready", a commit with the partials and a final, and
  // "session.end" with "session.closed".
  static ConnectionScript echo_final(std::string final_text, std::vector<std::string> partials = {},
                                     bool delete_last = false);
};

struct TlsFiles {
  std::string certificate_chain;  // PEM
  std::string private_key;        // PEM
};

struct GatewayOptions {
  // Connection i (counted from 0) follows scripts[i], every later one `fallback`.
  std::vector<ConnectionScript> scripts;
  ConnectionScript fallback;
  std::optional<TlsFiles> tls;
  // JSON lines of every connection, upgrade and frame, when set.
  std::string record_path;
  // Stamps the acceptance of each connection; steady time when none.
  std::shared_ptr<Clock> clock;
  std::uint16_t port = 0;  // 0: any free port
};

struct RecordedFrame {
  bool text = false;
  std::string data;  // text, or the binary payload's bytes
};

struct ConnectionRecord {
  std::size_t index = 0;
  Clock::time_point accepted_at{};
  bool upgraded = false;
  std::string target;
  std::string authorization;
  std::vector<RecordedFrame> frames;
  bool ended = false;

  // The "type" of every text frame, in order ("?" when it has none).
  std::vector<std::string> text_types() const;
  // Every frame as "binary" or its text's type, in order.
  std::vector<std::string> frame_kinds() const;
  std::vector<std::string> texts() const;
  std::size_t binary_count() const;
  // The binary payloads read back as 16-bit little-endian samples, one block per frame.
  std::vector<std::vector<std::int16_t>> blocks() const;
};

class TestGateway {
 public:
  static Result<std::unique_ptr<TestGateway>> start(GatewayOptions options);
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  std::uint16_t port() const;
  bool secure() const;
  // ws://127.0.0.1:port/v1/stream (wss:// with TLS); pass another host to test name checks.
  std::string url(std::string_view host = "127.0.0.1", std::string_view path = "/v1/stream") const;

  std::vector<ConnectionRecord> connections() const;
  std::size_t connection_count() const;
  // Cheap counts of one connection's received frames (0 for an unknown connection).
  std::size_t frame_count(std::size_t connection) const;
  std::size_t binary_count(std::size_t connection) const;
  // Replaces the script of every connection accepted from now on that has no own entry.
  void set_fallback(ConnectionScript script);
  // Sends on cue from the test; false when that connection is not open.
  bool act(std::size_t connection, Action action);
  // Waits in real time until `done` holds for the records (checked on every change).
  bool wait_for(const std::function<bool(const std::vector<ConnectionRecord>&)>& done,
                std::chrono::milliseconds timeout) const;

  void stop();

  struct Impl;

 private:
  explicit TestGateway(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Reads scripts from JSON (the standalone program's --script file):
// {"scripts":[SCRIPT...], "fallback":SCRIPT} with SCRIPT =
// {"admission":"upgrade|refuse|reject|accept-and-close|accept-and-hang", "status":401,
//  "dropAfterFrames":N, "on":{"open|session.start|audio.commit|session.cancel|session.end|binary":
//  [ACTION...]}} and ACTION one of {"ready":N}, {"partial":"t"}, {"final":"t","deleteLast":b},
// {"error":"CODE","message":"m","retryable":b}, {"closed":"reason"}, {"raw":"text"},
// {"close":true}, {"drop":true}.
Result<void> read_scripts(const OrderedJson& value, GatewayOptions& options);

}  // namespace quillor::test_gateway

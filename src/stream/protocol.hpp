#pragma once
// The gateway's wire format: JSON text messages both ways and binary audio frames. Pure codec,
// no state, safe from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.hpp"
#include "settings/settings.hpp"

namespace quillor {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
inline constexpr std::uint32_t kSampleRate = 16000;

struct SessionStart {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string session_id;
  std::string language;
  DictationMode mode = DictationMode::push;
  DictationStyle style = DictationStyle::formal;
  std::string app_category;
  std::uint32_t sample_rate = kSampleRate;
  std::string encoding = "pcm_s16le";
  bool interim_results = false;
  std::vector<std::string> keyterms;  // written as given; omitted when empty
  std::optional<std::string> lexicon_version;
  std::map<std::string, std::string> snippets;  // omitted when empty
};

struct AudioCommit {
  std::optional<std::uint64_t> client_ts;  // ms since 1970
};
struct SessionCancel {};
struct SessionEnd {};

using ClientMessage = std::variant<SessionStart, AudioCommit, SessionCancel, SessionEnd>;

enum class Provider { elevenlabs, quillor };
enum class ErrorCode {
  auth_failed,
  quota_exceeded,
  provider_unavailable,
  session_timeout,
  protocol_error,
  internal
};
std::string_view to_text(Provider p);
// The wire text, upper case ("QUOTA_EXCEEDED").
std::string_view to_text(ErrorCode c);

struct SessionReady {
  std::string session_id;
  Provider provider = Provider::quillor;
  std::uint32_t keyterms_applied = 0;
  friend bool operator==(const SessionReady&, const SessionReady&) = default;
};
struct TranscriptPartial {
  std::uint64_t seq = 0;
  std::string text;
  friend bool operator==(const TranscriptPartial&, const TranscriptPartial&) = default;
};
struct RecognizedCommand {
  std::string kind;
  std::string token;
  friend bool operator==(const RecognizedCommand&, const RecognizedCommand&) = default;
};
struct LatencyMs {
  std::uint64_t provider = 0;
  std::uint64_t postproc = 0;
  friend bool operator==(const LatencyMs&, const LatencyMs&) = default;
};
struct TranscriptFinal {
  std::uint64_t seq = 0;
  std::string text;
  std::string raw_text;
  std::vector<RecognizedCommand> commands;
  bool delete_last = false;
  LatencyMs latency_ms;
  friend bool operator==(const TranscriptFinal&, const TranscriptFinal&) = default;
};
struct SessionError {
  ErrorCode code = ErrorCode::internal;
  std::string message;
  bool retryable = false;
  friend bool operator==(const SessionError&, const SessionError&) = default;
};
struct SessionClosed {
  std::string reason;
  friend bool operator==(const SessionClosed&, const SessionClosed&) = default;
};

using ServerMessage =
    std::variant<SessionReady, TranscriptPartial, TranscriptFinal, SessionError, SessionClosed>;

// Compact JSON, "type" first, members in their fixed order; omitted members leave no key.
std::string encode_client_message(const ClientMessage& message);
// Two bytes per sample, little-endian, no header.
std::vector<std::uint8_t> samples_to_le_bytes(std::span<const std::int16_t> samples);
// Strict: anything off (trailing text, repeated "type" or member, wrong type or width, unknown
// type, provider or code) makes the whole message unparseable. The error is for logs only and
// never quotes the input.
Result<ServerMessage> decode_server_message(std::string_view text);

// Whole milliseconds since 1970-01-01 UTC; 0 before that instant.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);
// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string new_session_id();

}  // namespace quillor

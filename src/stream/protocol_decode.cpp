#include "stream/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/json.hpp"

namespace quillor {
namespace {

using J = OrderedJson;

// Reads the members of one object; every complaint names the member, never its value.
class Members {
 public:
  Members(const J& object, std::string pointer, const std::vector<std::string>& duplicates)
      : object_(object), pointer_(std::move(pointer)), duplicates_(duplicates) {}

  Result<const J*> find(std::string_view key, bool required) const {
    const std::string path = pointer_ + "/" + std::string(key);
    if (std::find(duplicates_.begin(), duplicates_.end(), path) != duplicates_.end())
      return Err(fmt::format("member {} occurs more than once", path));
    auto it = object_.find(std::string(key));
    if (it == object_.end()) {
      if (required) return Err(fmt::format("missing member {}", path));
      return static_cast<const J*>(nullptr);
    }
    return &*it;
  }

  Result<std::string> string(std::string_view key) const {
    auto v = find(key, true);
    if (!v) return Err(std::move(v).error());
    if (!(*v)->is_string()) return wrong(key, "a string", **v);
    return (*v)->get<std::string>();
  }

  template <class Int>
  Result<Int> integer(std::string_view key) const {
    auto v = find(key, true);
    if (!v) return Err(std::move(v).error());
    auto n = json_integer<Int>(**v);
    if (!n) {
      if ((*v)->is_number())
        return Err(fmt::format("member {}/{} is not an integer within 0 to {}", pointer_, key,
                               std::numeric_limits<Int>::max()));
      return wrong(key, "an integer", **v);
    }
    return *n;
  }

  Result<bool> boolean(std::string_view key, std::optional<bool> fallback) const {
    auto v = find(key, !fallback.has_value());
    if (!v) return Err(std::move(v).error());
    if (*v == nullptr) return *fallback;
    if (!(*v)->is_boolean()) return wrong(key, "a boolean", **v);
    return (*v)->get<bool>();
  }

  const std::string& pointer() const { return pointer_; }

 private:
  Error wrong_error(std::string_view key, std::string_view wanted, const J& got) const {
    return Error(
        fmt::format("member {}/{} must be {}, not {}", pointer_, key, wanted, json_type_name(got)));
  }
  Err wrong(std::string_view key, std::string_view wanted, const J& got) const {
    return Err(wrong_error(key, wanted, got));
  }

  const J& object_;
  std::string pointer_;
  const std::vector<std::string>& duplicates_;
};

#define QUILLOR_TRY(var, expr)                         \
  auto var##_result = (expr);                          \
  if (!var##_result) return Err(std::move(var##_result).error()); \
  auto var = std::move(var##_result).value()

Result<Provider> parse_provider(const std::string& s) {
  if (s == "elevenlabs") return Provider::elevenlabs;
  if (s == "quillor") return Provider::quillor;
  return Err("unknown provider");
}

Result<ErrorCode> parse_error_code(const std::string& s) {
  static constexpr std::pair<std::string_view, ErrorCode> kCodes[] = {
      {"AUTH_FAILED", ErrorCode::auth_failed},
      {"QUOTA_EXCEEDED", ErrorCode::quota_exceeded},
      {"PROVIDER_UNAVAILABLE", ErrorCode::provider_unavailable},
      {"SESSION_TIMEOUT", ErrorCode::session_timeout},
      {"PROTOCOL_ERROR", ErrorCode::protocol_error},
      {"INTERNAL", ErrorCode::internal},
  };
  for (const auto& [text, code] : kCodes)
    if (s == text) return code;
  return Err("unknown error code");
}

Result<ServerMessage> read_ready(const Members& m) {
  QUILLOR_TRY(session_id, m.string("sessionId"));
  QUILLOR_TRY(provider_text, m.string("provider"));
  QUILLOR_TRY(provider, parse_provider(provider_text));
  QUILLOR_TRY(applied, m.integer<std::uint32_t>("keytermsApplied"));
  return ServerMessage(SessionReady{std::move(session_id), provider, applied});
}

Result<ServerMessage> read_partial(const Members& m) {
  QUILLOR_TRY(seq, m.integer<std::uint64_t>("seq"));
  QUILLOR_TRY(text, m.string("text"));
  return ServerMessage(TranscriptPartial{seq, std::move(text)});
}

Result<ServerMessage> read_final(const Members& m, const std::vector<std::string>& dups) {
  TranscriptFinal f;
  QUILLOR_TRY(seq, m.integer<std::uint64_t>("seq"));
  QUILLOR_TRY(text, m.string("text"));
  QUILLOR_TRY(raw_text, m.string("rawText"));
  f.seq = seq;
  f.text = std::move(text);
  f.raw_text = std::move(raw_text);

  QUILLOR_TRY(commands, m.find("commands", false));
  if (commands) {
    if (!commands->is_array()) return Err("member /commands must be an array");
    for (std::size_t i = 0; i < commands->size(); ++i) {
      const J& element = (*commands)[i];
      const std::string pointer = fmt::format("/commands/{}", i);
      if (!element.is_object()) return Err(fmt::format("member {} must be an object", pointer));
      Members c(element, pointer, dups);
      QUILLOR_TRY(kind, c.string("kind"));
      QUILLOR_TRY(token, c.string("token"));
      f.commands.push_back({std::move(kind), std::move(token)});
    }
  }
  QUILLOR_TRY(delete_last, m.boolean("deleteLast", false));
  f.delete_last = delete_last;

  QUILLOR_TRY(latency, m.find("latencyMs", true));
  if (!latency->is_object()) return Err("member /latencyMs must be an object");
  Members l(*latency, "/latencyMs", dups);
  QUILLOR_TRY(provider_ms, l.integer<std::uint64_t>("provider"));
  QUILLOR_TRY(postproc_ms, l.integer<std::uint64_t>("postproc"));
  f.latency_ms = {provider_ms, postproc_ms};
  return ServerMessage(std::move(f));
}

Result<ServerMessage> read_error(const Members& m) {
  QUILLOR_TRY(code_text, m.string("code"));
  QUILLOR_TRY(code, parse_error_code(code_text));
  QUILLOR_TRY(message, m.string("message"));
  QUILLOR_TRY(retryable, m.boolean("retryable", std::nullopt));
  return ServerMessage(SessionError{code, std::move(message), retryable});
}

Result<ServerMessage> read_closed(const Members& m) {
  QUILLOR_TRY(reason, m.string("reason"));
  return ServerMessage(SessionClosed{std::move(reason)});
}

#undef QUILLOR_TRY

}  // namespace

std::string_view to_text(Provider p) { return p == Provider::elevenlabs ? "elevenlabs" : "quillor"; }

std::string_view to_text(ErrorCode c) {
  switch (c) {
    case ErrorCode::auth_failed: return "AUTH_FAILED";
    case ErrorCode::quota_exceeded: return "QUOTA_EXCEEDED";
    case ErrorCode::provider_unavailable: return "PROVIDER_UNAVAILABLE";
    case ErrorCode::session_timeout: return "SESSION_TIMEOUT";
    case ErrorCode::protocol_error: return "PROTOCOL_ERROR";
    case ErrorCode::internal: return "INTERNAL";
  }
  return "INTERNAL";
}

Result<ServerMessage> decode_server_message(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return Err(std::move(parsed).error().context("not one JSON value"));
  const J& root = parsed->value;
  const auto& dups = parsed->duplicate_keys;
  if (!root.is_object()) return Err(fmt::format("expected an object, not {}", json_type_name(root)));
  Members m(root, "", dups);
  auto type = m.string("type");
  if (!type) return Err(std::move(type).error());
  const std::string& t = *type;
  if (t == "session.ready") return read_ready(m);
  if (t == "transcript.partial") return read_partial(m);
  if (t == "transcript.final") return read_final(m, dups);
  if (t == "session.error") return read_error(m);
  if (t == "session.closed") return read_closed(m);
  return Err("unknown message type");
}

}  // namespace quillor

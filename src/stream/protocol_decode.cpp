/*
 * Turns one text message from the gateway into a typed ServerMessage, or into an error that says
 * what was wrong. The entry point parses the text, requires an object at the root and picks a
 * reader by the value of "type". That reader takes its members one after another from a shared
 * Members object and returns at the first failure, so a half-read message never reaches the
 * caller. Faults raised through Members get their text from wire_wording. The to_text functions go
 * the other way, from enum value to wire text.
 */
#include "stream/protocol.hpp"

#include <fmt/format.h>

#include "runtime/json_reader.hpp"

namespace quillor {
namespace {

using J = OrderedJson;

// Every complaint names the member, never its value.
Error wire_wording(const JsonFault& f) {
  using Kind = JsonFault::Kind;
  switch (f.kind) {
    case Kind::repeated:
      return Error(fmt::format("member {} occurs more than once", f.pointer));
    case Kind::missing:
      return Error(fmt::format("missing member {}", f.pointer));
    case Kind::out_of_range:
      return Error(fmt::format("member {} is not an integer within {}", f.pointer, f.range));
    case Kind::wrong_type:
      // Containers are worded without the type that was found. The other wording dereferences
      // f.value, so a wrong_type fault that expects anything else must carry the offending value.
      if (f.expected == "an array" || f.expected == "an object")
        return Error(fmt::format("member {} must be {}", f.pointer, f.expected));
      return Error(fmt::format("member {} must be {}, not {}", f.pointer, f.expected,
                               json_type_name(*f.value)));
  }
  return Error("unreadable member");
}

using Members = JsonReader;

// Declares var with the value of expr, or returns its error from the enclosing function, which
// must itself return a Result. It expands to several statements, so it cannot be the unbraced body
// of an if, and each var name can be used once per scope.
#define QUILLOR_TRY(var, expr)                                    \
  auto var##_result = (expr);                                     \
  if (!var##_result) return Err(std::move(var##_result).error()); \
  auto var = std::move(var##_result).value()

Result<Provider> parse_provider(const std::string& s) {
  if (s == "elevenlabs") return Provider::elevenlabs;
  if (s == "quillor") return Provider::quillor;
  return Err("unknown provider");
}

// Matches the whole text, case included. A code added to the enum needs an entry here and in
// to_text; without the entry here, read_error rejects the entire message that carries it.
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

Result<ServerMessage> read_ready(Members& m) {
  QUILLOR_TRY(session_id, m.string("sessionId"));
  QUILLOR_TRY(provider_text, m.string("provider"));
  QUILLOR_TRY(provider, parse_provider(provider_text));
  QUILLOR_TRY(applied, m.integer<std::uint32_t>("keytermsApplied"));
  return ServerMessage(SessionReady{std::move(session_id), provider, applied});
}

Result<ServerMessage> read_partial(Members& m) {
  QUILLOR_TRY(seq, m.integer<std::uint64_t>("seq"));
  QUILLOR_TRY(text, m.string("text"));
  return ServerMessage(TranscriptPartial{seq, std::move(text)});
}

Result<ServerMessage> read_final(Members& m) {
  TranscriptFinal f;
  QUILLOR_TRY(seq, m.integer<std::uint64_t>("seq"));
  QUILLOR_TRY(text, m.string("text"));
  QUILLOR_TRY(raw_text, m.string("rawText"));
  f.seq = seq;
  f.text = std::move(text);
  f.raw_text = std::move(raw_text);

  // An absent "commands" gives a null pointer, not an error, and leaves f.commands empty.
  QUILLOR_TRY(commands, m.member("commands", Presence::optional));
  if (commands) {
    if (!commands->is_array())
      return m.fail_with(JsonFault::Kind::wrong_type, "commands", "an array", commands);
    // One nested reader for the array and one per element let a fault state its place: a bad token
    // in the second command is reported under "commands" and index 1.
    Members list = m.nested(*commands, "commands");
    for (std::size_t i = 0; i < commands->size(); ++i) {
      const J& element = (*commands)[i];
      const std::string index = std::to_string(i);
      if (!element.is_object())
        return list.fail_with(JsonFault::Kind::wrong_type, index, "an object", &element);
      Members c = list.nested(element, index);
      QUILLOR_TRY(kind, c.string("kind"));
      QUILLOR_TRY(token, c.string("token"));
      f.commands.push_back({std::move(kind), std::move(token)});
    }
  }
  QUILLOR_TRY(delete_last, m.value_or<bool>("deleteLast", false, "a boolean"));
  f.delete_last = delete_last;

  // Unlike the two members before it, the latency object is required, and so are both numbers in
  // it; without them the final transcript is rejected.
  QUILLOR_TRY(l, m.object("latencyMs"));
  QUILLOR_TRY(provider_ms, l.integer<std::uint64_t>("provider"));
  QUILLOR_TRY(postproc_ms, l.integer<std::uint64_t>("postproc"));
  f.latency_ms = {provider_ms, postproc_ms};
  return ServerMessage(std::move(f));
}

Result<ServerMessage> read_error(Members& m) {
  QUILLOR_TRY(code_text, m.string("code"));
  QUILLOR_TRY(code, parse_error_code(code_text));
  QUILLOR_TRY(message, m.string("message"));
  QUILLOR_TRY(retryable, m.boolean("retryable"));
  return ServerMessage(SessionError{code, std::move(message), retryable});
}

Result<ServerMessage> read_closed(Members& m) {
  QUILLOR_TRY(reason, m.string("reason"));
  return ServerMessage(SessionClosed{std::move(reason)});
}

#undef QUILLOR_TRY

}  // namespace

// Every value other than elevenlabs reads as "quillor", so a third provider needs a branch here as
// well as in parse_provider.
std::string_view to_text(Provider p) {
  return p == Provider::elevenlabs ? "elevenlabs" : "quillor";
}

std::string_view to_text(ErrorCode c) {
  switch (c) {
    case ErrorCode::auth_failed:
      return "AUTH_FAILED";
    case ErrorCode::quota_exceeded:
      return "QUOTA_EXCEEDED";
    case ErrorCode::provider_unavailable:
      return "PROVIDER_UNAVAILABLE";
    case ErrorCode::session_timeout:
      return "SESSION_TIMEOUT";
    case ErrorCode::protocol_error:
      return "PROTOCOL_ERROR";
    case ErrorCode::internal:
      return "INTERNAL";
  }
  return "INTERNAL";
}

Result<ServerMessage> decode_server_message(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return Err(std::move(parsed).error().context("not one JSON value"));
  const J& root = parsed->value;
  // The duplicate keys are moved out, while root still refers into parsed, so parsed has to
  // outlive every reader below. The same holds for repeated, which is passed to m by address.
  const RepeatedKeys repeated(std::move(parsed->duplicate_keys));
  if (!root.is_object())
    return Err(fmt::format("expected an object, not {}", json_type_name(root)));
  Members m(root, "", &repeated, wire_wording);
  auto type = m.string("type");
  if (!type) return Err(std::move(type).error());
  const std::string& t = *type;
  if (t == "session.ready") return read_ready(m);
  if (t == "transcript.partial") return read_partial(m);
  if (t == "transcript.final") return read_final(m);
  if (t == "session.error") return read_error(m);
  if (t == "session.closed") return read_closed(m);
  // An unknown type is an ordinary error; the session logs it and carries on with the same
  // connection.
  return Err("unknown message type");
}

}  // namespace quillor

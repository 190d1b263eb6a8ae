/*
 * Turns client messages into compact JSON text, audio samples into bytes and time points into
 * milliseconds for the gateway. encode_client_message visits the variant, writes "type" first in
 * each case and finishes the writer before it returns the string. Numbers, booleans, lists and
 * maps are rendered to JSON beforehand and go in through raw_field.
 */
#include "stream/protocol.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace quillor {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Joins the escaped items by hand: a and b give ["a","b"], and an empty list gives [].
std::string string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += write_json_string(items[i]);
  }
  out += ']';
  return out;
}

// std::map iterates in key order, so equal maps give identical text.
std::string string_map(const std::map<std::string, std::string>& items) {
  std::string out;
  CompactObjectWriter w(out);
  for (const auto& [key, value] : items) w.string_field(key, value);
  w.finish();
  return out;
}

void write_start(CompactObjectWriter& w, const SessionStart& m) {
  w.string_field("type", "session.start");
  w.raw_field("protocolVersion", fmt::format("{}", m.protocol_version));
  w.string_field("sessionId", m.session_id);
  w.string_field("language", m.language);
  write_mode_field(w, m.mode);
  write_style_field(w, m.style);
  w.string_field("appCategory", m.app_category);
  w.raw_field("sampleRate", fmt::format("{}", m.sample_rate));
  w.string_field("encoding", m.encoding);
  w.raw_field("interimResults", m.interim_results ? "true" : "false");
  // Empty lists and maps and an unset version are left out of the message entirely, not sent as
  // empty values.
  if (!m.keyterms.empty()) w.raw_field("keyterms", string_list(m.keyterms));
  if (m.lexicon_version) w.string_field("lexiconVersion", *m.lexicon_version);
  if (!m.snippets.empty()) w.raw_field("snippets", string_map(m.snippets));
}

}  // namespace

std::string encode_client_message(const ClientMessage& message) {
  std::string out;
  CompactObjectWriter w(out);
  std::visit(Overload{
                 [&](const SessionStart& m) { write_start(w, m); },
                 [&](const AudioCommit& m) {
                   w.string_field("type", "audio.commit");
                   if (m.client_ts) w.raw_field("clientTs", fmt::format("{}", *m.client_ts));
                 },
                 [&](const SessionCancel&) { w.string_field("type", "session.cancel"); },
                 [&](const SessionEnd&) { w.string_field("type", "session.end"); },
             },
             message);
  w.finish();
  return out;
}

// Shifts and masks give the low byte first whatever the machine's byte order. The sample -2
// becomes 0xFFFE and is written as FE FF.
std::vector<std::uint8_t> samples_to_le_bytes(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto u = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<std::uint8_t>(u & 0xFFu);
    out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

// Instants before 1970 are clamped to 0, because casting a negative count to unsigned would wrap
// to a huge number.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  // duration_cast truncates towards zero, so an instant a fraction of a millisecond before 1970
  // reads 0 as well.
  return ms.count() <= 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

}  // namespace quillor

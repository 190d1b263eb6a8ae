/*
 * Converts a launch message to and from compact JSON, and trims one that is too large. The
 * trimming adds up encoded sizes using the same dump settings as the encoder, so the two must
 * change together.
 */
#include "host/plugins/instance_message.hpp"

#include "runtime/json.hpp"

namespace quillor::host {
namespace {

// The encoded size of one text as a JSON string (replacement characters included).
std::size_t encoded_size(const std::string& text) {
  // Measuring the raw text would be too low: a"b has three bytes but takes six once encoded, with
  // two quotes and a backslash.
  return OrderedJson(text).dump(-1, ' ', false, OrderedJson::error_handler_t::replace).size();
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
  OrderedJson body;
  body["args"] = message.args;
  body["cwd"] = message.cwd;
  return body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<InstanceMessage> decode_instance_message(std::string_view body) {
  // The reader refuses strings that are not UTF-8, so every text below is valid.
  JsonParseOptions options;
  options.max_depth = 4;
  options.reject_duplicate_keys = true;
  auto parsed = parse_json_strict(body, options);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const auto& v = parsed->value;
  // Exactly these two keys are accepted, so a sender that adds a third is refused by this reader.
  if (v.size() != 2 || !v.contains("args") || !v["args"].is_array() || !v.contains("cwd") ||
      !v["cwd"].is_string())
    return std::nullopt;
  InstanceMessage m;
  for (const auto& a : v["args"]) {
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  m.cwd = v["cwd"].get<std::string>();
  return m;
}

InstanceMessage fit_for_hand_over(const InstanceMessage& message, std::size_t limit,
                                  std::size_t* dropped) {
  std::size_t skipped = 0;
  // {"args":[],"cwd":} plus a comma between arguments.
  constexpr std::size_t kFrame = 19;
  InstanceMessage out;
  // For the folder "/" and the arguments "ab" and "c", the count is 19 + 3 + 4 + 4 = 30, the last
  // 4 including the comma.
  std::size_t used = kFrame;
  const std::size_t cwd_size = encoded_size(message.cwd);
  if (used + cwd_size <= limit) {
    out.cwd = message.cwd;
    used += cwd_size;
  } else {
    // An empty folder is still written as two quotes.
    used += 2;
  }
  for (const auto& arg : message.args) {
    const std::size_t size = encoded_size(arg) + (out.args.empty() ? 0 : 1);
    if (used + size > limit) {
      ++skipped;
      // Skipping instead of stopping lets a shorter argument further on still fit.
      continue;
    }
    out.args.push_back(arg);
    used += size;
  }
  if (dropped) *dropped = skipped;
  return out;
}

}  // namespace quillor::host

/*
 * Reads claims in three steps: cut out the token's second segment, turn it into bytes, parse those
 * as JSON. Failures travel as nullopt, which claim_string accepts and answers with an empty
 * string, so callers can chain the calls without a check.
 */
#include "auth/jwt_claims.hpp"

#include <array>
#include <cstdint>

namespace quillor::auth {
namespace {

int sextet(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const char plus = alphabet == Base64Alphabet::UrlSafe ? '-' : '+';
  const char slash = alphabet == Base64Alphabet::UrlSafe ? '_' : '/';
  if (c == plus) return 62;
  if (c == slash) return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64_unpadded(std::string_view text, Base64Alphabet alphabet) {
  // One character alone cannot carry a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = sextet(c, alphabet);
    if (v < 0) return std::nullopt;
    // "TWE" gives 19, 22 and 4. After two characters 12 bits are held: the top 8 are 77 ('M') and
    // 4 remain. The third makes 10: out goes 97 ('a') and 2 zero bits remain. Older bits shift out
    // of the top harmlessly, as only the low `count` bits are still needed.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xffu));
    }
  }
  // The spare bits of the last character must be zero.
  if (count > 0 && (bits & ((1u << count) - 1u)) != 0) return std::nullopt;
  return out;
}

std::optional<OrderedJson> decode_jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view segment = token.substr(first + 1);
  if (const auto second = segment.find('.'); second != std::string_view::npos)
    segment = segment.substr(0, second);
  auto bytes = decode_base64_unpadded(segment, Base64Alphabet::UrlSafe);
  // The whole segment is decoded again, so one that mixes '-' with '+' fails in both alphabets.
  if (!bytes) bytes = decode_base64_unpadded(segment, Base64Alphabet::Standard);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json_strict(*bytes);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  return std::move(parsed->value);
}

std::string claim_string(const std::optional<OrderedJson>& claims, std::string_view key) {
  if (!claims) return {};
  const auto it = claims->find(std::string(key));
  if (it == claims->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace quillor::auth

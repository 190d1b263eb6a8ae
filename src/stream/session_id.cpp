/*
 * Builds a random version 4 UUID in lower-case hex text, 36 characters long.
 */
#include "stream/protocol.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace quillor {

std::string new_session_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Fallback when OpenSSL fails: all bytes are drawn again.
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0Fu) | 0x40u);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3Fu) | 0x80u);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0Fu];
  }
  return out;
}

}  // namespace quillor

/*
 * Checks a file against a detached signature and a public key, and hands back the signed comment.
 * The key and signature texts are split into lines and their Base64 lines decoded to fixed-size
 * records, whose lengths are checked before any offset is used. Two signatures must hold: one over
 * the data, and one that binds the comment to the first.
 */
#include "host/plugins/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <vector>

namespace quillor::host {
namespace {

// The returned views point into the given text, which must outlive them. Carriage returns are cut
// and a final newline adds no empty line, so "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool sodium_ready() {
  // The static initialiser runs once even when threads race for it, and a result of 1 from
  // sodium_init means it was already initialised, which counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return Err("the crypto library cannot start");
  // Four characters carry three bytes, and the extra three cover a shortened last group. The 56
  // characters of a 42-byte key record get 45 bytes of room, and the surplus is cut off once the
  // length is known.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium can stop at a foreign character and still report success,
  // so the end must also match the end of the text. Without that comparison, trailing garbage
  // would be accepted.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Err("not valid Base64");
  out.resize(len);
  return out;
}

Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file,
                                    std::string_view public_key_file) {
  if (!sodium_ready()) return Err("the crypto library cannot start");
  // Public key: an untrusted comment line, then Base64 of "Ed" + key id (8) + key (32).
  auto key_lines = lines_of(public_key_file);
  if (key_lines.size() < 2) return Err("the public key is malformed");
  auto key = decode_base64(key_lines[1]);
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0)
    return Err("the public key is malformed");
  const std::string key_id = key->substr(2, 8);
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);

  // Signature: comment, Base64 of algorithm (2) + key id (8) + signature (64), trusted comment,
  // Base64 of the global signature over signature + trusted comment text.
  auto sig_lines = lines_of(signature_file);
  if (sig_lines.size() < 4) return Err("the signature is malformed");
  auto sig = decode_base64(sig_lines[1]);
  if (!sig || sig->size() != 74) return Err("the signature is malformed");
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed")
    return Err("the signature algorithm is not supported");
  // A differing key id gives a clearer error than a failed check would. The id itself proves
  // nothing; the signatures below do.
  if (sig->compare(2, 8, key_id) != 0) return Err("the signature was made with another key");
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int rc = 0;
  if (algorithm == "ED") {
    // The largest digest size is 64 bytes, which selects BLAKE2b-512. Another length would give a
    // different hash and no signature would match.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature, digest, sizeof digest, pk);
  } else {
    rc = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), pk);
  }
  if (rc != 0) return Err("the signature does not match the file");

  constexpr std::string_view kTrusted = "trusted comment: ";
  if (sig_lines[2].substr(0, kTrusted.size()) != kTrusted) return Err("the signature is malformed");
  const std::string_view trusted = sig_lines[2].substr(kTrusted.size());
  auto global = decode_base64(sig_lines[3]);
  if (!global || global->size() != 64) return Err("the signature is malformed");
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. This stops a comment from being altered or moved over from another signature.
  std::string signed_part(reinterpret_cast<const char*>(signature), 64);
  signed_part.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), pk) != 0)
    return Err("the trusted comment's signature does not match");
  return std::string(trusted);
}

}  // namespace quillor::host

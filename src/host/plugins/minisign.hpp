#pragma once
// Verification of minisign signatures (Ed25519; the prehashed "ED" form over BLAKE2b-512 and
// the legacy "Ed" form), with libsodium.

#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillor::host {

// Strict standard Base64 (padding allowed); fails on anything else.
Result<std::string> decode_base64(std::string_view text);

// `public_key_file` and `signature_file` are the texts of a minisign .pub and .minisig file.
// Checks the key id, the signature over the data and the global signature over the trusted
// comment. Returns the trusted comment (without its "trusted comment: " prefix).
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file,
                                    std::string_view public_key_file);

}  // namespace quillor::host

#pragma once
// Minisign public keys and signatures, and their verification (Ed25519 through
// OpenSSL). Only the prehashed kind ("ED": Ed25519 over the BLAKE2b-512 digest
// of the file) is trusted; the trusted comment is covered by the global
// signature.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::updates {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  char kind = 0;  // 'D': over the BLAKE2b-512 digest; 'd': over the file itself
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The text of a public-key file: a comment line, then the base64 key line.
// Fails with "Invalid signing key".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The text of a signature file: a comment line, the base64 signature line,
// "trusted comment: ..." and the base64 global signature.
// Fails with "Invalid update signature".
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// True only when the key ids match, the signature is prehashed, and both the
// signature over the digest and the global signature hold.
bool minisign_verify(std::string_view bytes, const MinisignSignature& signature, const MinisignPublicKey& key);

}  // namespace qm::updates

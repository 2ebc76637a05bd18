/*
 * Hashes a byte string in one OpenSSL call; a failed call or an unexpected digest length throws,
 * so no caller sees a partial digest.
 */
#include "common/storage/sha384.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qm::storage {

std::string sha384(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha384(), nullptr) != 1 || length != kSha384Size)
    throw std::runtime_error("SHA-384 digest failed");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace qm::storage

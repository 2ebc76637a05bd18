/*
 * Hashes bytes with OpenSSL: the constructor readies a context, update feeds it and finish reads
 * it out, and the one-shot helpers run that same sequence on a local object.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "core/text.h"

namespace qm {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Allocation failure here is out of memory: nothing sensible to return.
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Ends the hashing: nothing here initialises the context again, so neither update nor finish may
// follow on the same object.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string to_hex(const Sha256Digest& digest) { return hex_encode(digest); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace qm

/*
 * Turns minisign key and signature texts into fixed-size arrays and checks a file's bytes against
 * them. Each parser splits its text into lines, decodes the base64 ones and checks their exact
 * length before copying a byte, so the verifier gets complete fields. Verification makes the cheap
 * comparisons first, then two Ed25519 checks: one over the digest, one over the signature joined
 * with its comment.
 */
#include "updates/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/base64.h"

namespace qm::updates {
namespace {

// Lines end with LF, optionally preceded by CR.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": the final
  // line end adds no empty line, but a blank line between others is kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Reads exactly N bytes without looking at the size of `bytes`, so callers check the decoded
// length first.
template <size_t N>
void copy_into(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), N, out.begin());
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const std::array<uint8_t, 32>& public_key, const std::array<uint8_t, 64>& signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes the message itself; OpenSSL takes it only through
  // the one-shot call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Errors can come back as negative numbers, so only 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool blake2b512(std::string_view bytes, std::string& digest) {
  digest.assign(64, '\0');
  unsigned int len = 0;
  return EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &len,
                    EVP_blake2b512(), nullptr) == 1 &&
         len == 64;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 2) return fail("Invalid signing key");
  auto raw = base64_decode(lines[1]);
  // 42 bytes: 2 for the algorithm, 8 for the key id from offset 2, 32 for the key from offset 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return fail("Invalid signing key");
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  constexpr std::string_view kTrustedPrefix = "trusted comment: ";
  auto lines = split_lines(text);
  if (lines.size() < 4) return fail("Invalid update signature");
  auto raw = base64_decode(lines[1]);
  // 74 bytes: 2 + 8 as in the key, then a 64-byte signature. Both kinds parse; minisign_verify
  // turns 'd' away.
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return fail("Invalid update signature");
  if (!lines[2].starts_with(kTrustedPrefix)) return fail("Invalid update signature");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("Invalid update signature");
  MinisignSignature sig;
  sig.kind = (*raw)[1];
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(sig.global_signature, *global);
  return sig;
}

bool minisign_verify(std::string_view bytes, const MinisignSignature& signature, const MinisignPublicKey& key) {
  if (signature.key_id != key.key_id) return false;
  // The legacy kind signs the whole file, which we refuse to trust.
  if (signature.kind != 'D') return false;
  std::string digest;
  if (!blake2b512(bytes, digest)) return false;
  if (!ed25519_verify(key.key, signature.signature, digest)) return false;
  // The signed message is the 64 raw signature bytes followed directly by the comment, without its
  // prefix or line end.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  return ed25519_verify(key.key, signature.global_signature, global_message);
}

}  // namespace qm::updates

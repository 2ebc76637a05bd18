/*
 * Makes the random and derived values of an authorization request and assembles its URL. The
 * verifier stays with the caller until the token request, and only its challenge goes into the
 * URL. percent_encode also serves the token form, so a change to it affects both.
 */
#include "plugins/signin/pkce.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/text.h"

namespace qm::plugins {

Result<std::string> new_simple_uuid() {
  std::array<std::uint8_t, 16> id{};
  if (auto drawn = random_bytes(id); !drawn) return fail("Could not draw random bytes: " + drawn.error().message);
  // Sets the version and variant bits: byte 6 keeps its low half under a 4 (0xAB becomes 0x4B),
  // and byte 8 starts with bits 10 (0xFF becomes 0xBF).
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return hex_encode(id);
}

std::string pkce_challenge(std::string_view verifier) {
  auto digest = sha256(verifier);
  // The 32 digest bytes encode to 44 characters ending in one '=', so 43 remain once it is
  // dropped.
  std::string b64 = base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (char& c : b64) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return b64;
}

Result<PkcePair> new_pkce_pair() {
  PkcePair pair;
  pair.verifier = TRY(new_simple_uuid());
  pair.verifier += TRY(new_simple_uuid());
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works on bytes, not characters: a two-byte UTF-8 letter C3 A9 becomes %C3%A9.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      append_hex_byte(out, c, true);
    }
  }
  return out;
}

std::string build_authorization_url(const OAuthMetadata& metadata, const SignInClient& client,
                                    std::string_view redirect_uri, std::string_view challenge, std::string_view state) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"response_type", "code"},   {"client_id", client.client_id},   {"redirect_uri", redirect_uri},
      {"code_challenge", challenge}, {"code_challenge_method", "S256"}, {"state", state},
      {"resource", metadata.resource}};
  if (metadata.scope) pairs.emplace_back("scope", *metadata.scope);
  std::string url = metadata.authorization_endpoint;
  // An endpoint that already has a query is extended with '&'; a second '?' would spoil its
  // parameters.
  url += metadata.authorization_endpoint.find('?') == std::string::npos ? '?' : '&';
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) url += '&';
    first = false;
    url += name;
    url += '=';
    url += percent_encode(value);
  }
  return url;
}

}  // namespace qm::plugins

#pragma once
// The pieces of the authorization request: PKCE (S256), the state value, the
// URL's percent-encoding and the authorization URL itself.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "plugins/signin/sign_in_record.h"

namespace qm::plugins {

struct PkcePair {
  std::string verifier;   // two simple-form v4 UUIDs, 64 characters
  std::string challenge;  // base64url SHA-256 of the verifier, no padding, 43 characters
};

// What discovery found out about a plug-in's authorization server.
struct OAuthMetadata {
  std::string resource;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> scope;
};

// A version-4 UUID as 32 lower-case hex digits, from the kernel's random source.
// A refusing kernel ends the sign-in: there is no weaker fallback.
Result<std::string> new_simple_uuid();
Result<PkcePair> new_pkce_pair();
std::string pkce_challenge(std::string_view verifier);

// Unreserved bytes as themselves, every other byte as %XX (upper case).
std::string percent_encode(std::string_view text);

std::string build_authorization_url(const OAuthMetadata& metadata, const SignInClient& client,
                                    std::string_view redirect_uri, std::string_view challenge, std::string_view state);

}  // namespace qm::plugins

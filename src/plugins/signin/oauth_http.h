#pragma once
// The network steps of a sign-in: discovery of the authorization server,
// dynamic client registration and the token endpoint. Every request gets its
// client from build_http_agent and 20 seconds in all. Metadata GETs and the
// initialize POST follow at most 5 redirects, each hop https; registration and
// token POSTs follow none, so no code, verifier, refresh token or secret is
// ever re-posted to another address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "framework/json_fwd.h"
#include "plugins/signin/pkce.h"
#include "plugins/signin/sign_in_record.h"

namespace qm::plugins {

inline constexpr const char* kInsecureSignIn = "The plugin's sign-in service is not on a secure address";

std::optional<std::string> well_known_url(std::string_view url, std::string_view suffix);
std::optional<std::string> server_origin(std::string_view url);

// A JSON document (any type) from GET, or nothing; failures are silent.
std::optional<fw::sorted_json> fetch_metadata_document(const std::string& url);
Result<OAuthMetadata> discover_oauth_metadata(const std::string& server_url);

Result<SignInClient> register_oauth_client(const OAuthMetadata& metadata, const std::string& redirect_uri);

struct TokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};
struct TokenError {
  bool rejected = false;  // the grant itself was refused: the sign-in is worthless
  std::string message;
};
using FormPairs = std::vector<std::pair<std::string, std::string>>;
std::expected<TokenAnswer, TokenError> request_token(const std::string& token_endpoint, const SignInClient& client,
                                                     FormPairs pairs);

// "Failed to read JSON: " and where the reader stopped, never the body's text.
std::string json_read_failure(const std::string& reader_message);

}  // namespace qm::plugins

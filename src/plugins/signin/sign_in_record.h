#pragma once
// The sign-in of one remote plug-in: the client registered at its
// authorization server, where tokens come from, and the current tokens. Kept as
// compact JSON in the credential store (credential_store.h) and parsed in the
// sign-in cache (sign_in_cache.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::plugins {

struct SignInClient {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string auth_method;  // "client_secret_basic", "client_secret_post", "none", or the server's own word
  bool operator==(const SignInClient&) const = default;
};

struct SignIn {
  SignInClient client;
  std::string token_endpoint;
  std::string resource;
  std::optional<std::string> refresh_token;
  std::optional<std::string> access_token;
  std::optional<std::uint64_t> expires_at;  // seconds since 1970
  bool operator==(const SignIn&) const = default;
};

// Exactly one JSON value (object, or the array form with values in member
// order); unknown members skipped, duplicates refused. The error is the
// reader's message, for nobody's eyes but a test's.
Result<SignIn> parse_sign_in(std::string_view text);
// The compact record text, every member written, none as null.
std::string write_sign_in(const SignIn& record);

// now + seconds, saturating at the top of the range.
std::uint64_t add_saturating(std::uint64_t now, std::uint64_t seconds);

}  // namespace qm::plugins

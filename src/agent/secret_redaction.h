#pragma once
// Masks what looks secret in text shown to the page (an MCP server's address or
// command line): user information, token-like path segments, secret-named
// query values and option values, and words carrying a published credential
// prefix. Heuristic, never failing; every masked value becomes kSecretMask.
#include <string>
#include <string_view>
#include <vector>

namespace qm::agent {

inline constexpr const char* kSecretMask = "\u2022\u2022\u2022\u2022";

// The name, ASCII-lowered, contains key, token, secret, password, passwd, auth, bearer or credential.
bool is_secret_name(std::string_view name);
// Begins (case-sensitively) with a known credential prefix and is long enough for it.
bool has_token_prefix(std::string_view value);
// At least 20 of [A-Za-z0-9_-], with at least one digit and one letter.
bool looks_like_opaque_token(std::string_view value);

std::string redact_url(std::string_view text);
// Words of every text (split at Unicode white space), each kept or masked; the
// caller joins them with single spaces.
std::vector<std::string> redact_command_args(const std::vector<std::string>& args);

}  // namespace qm::agent

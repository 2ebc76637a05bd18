#pragma once
// Checks on what the user types for an AI provider: the base URL (checked and
// brought into one canonical form), whether a URL points at this machine, and
// the name of the environment variable that may hold the key. Pure functions;
// every user of a base URL goes through them, so one that is accepted anywhere
// is accepted everywhere.
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::agent {

inline constexpr const char* kInvalidBaseUrl = "Invalid base URL.";
inline constexpr const char* kBaseUrlTooLong = "Base URL is too long.";
inline constexpr const char* kBaseUrlScheme = "Base URL must use http(s):// or ws(s):// and include a host.";
inline constexpr const char* kBaseUrlExtras = "Base URL must not contain credentials, a query, or a fragment.";
inline constexpr const char* kKeyVariableSentence = "Key variable must look like OPENAI_API_KEY (A\u2013Z, 0\u20139, _).";

// The normalized base URL (lower-case scheme and host, default port dropped,
// no trailing "/"), or one of the sentences above.
Result<std::string> validate_base_url(std::string_view text);

// Whether the text, parsed as given, is a URL whose host is localhost (any
// case), 127.x.x.x or [::1].
bool is_loopback_url(std::string_view text);

// Non-empty, [A-Z_][A-Z0-9_]*. No trimming.
bool is_valid_key_variable(std::string_view name);

}  // namespace qm::agent

#pragma once
// Reading an agent CLI's login status from its output.
#include <functional>
#include <optional>
#include <string_view>

#include "framework/json_fwd.h"

namespace qm::integrations {

// The first JSON value that begins at a "{" of the text (whatever follows it
// ignored), reads without error (nesting up to 128 levels) and has a member
// "loggedIn". Nothing when there is none: lines around the object, and broken
// objects before it, are passed over.
std::optional<fw::json> find_login_json(std::string_view text);

// The login is a Claude account subscription: "authMethod" "claude.ai", or
// "oauth_token" while neither ANTHROPIC_AUTH_TOKEN nor ANTHROPIC_BASE_URL has a value.
bool claude_uses_subscription(const fw::json& status);

// The first value that begins at a "{" of the text, reads (whatever follows
// it ignored), and satisfies `accept`. Failed reads together may read at most
// kEmbeddedJsonScanFactor times the text's length (plus 4 KiB); past that the
// search gives up, so hostile output cannot make it quadratic.
inline constexpr size_t kEmbeddedJsonScanFactor = 16;
std::optional<fw::json> find_embedded_json(std::string_view text, const std::function<bool(const fw::json&)>& accept);

}  // namespace qm::integrations

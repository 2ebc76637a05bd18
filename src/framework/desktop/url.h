#pragma once
// Web addresses as the framework compares them, parsed by libcurl's URL API.
// Only hierarchical addresses ("scheme://host...") parse; "mailto:", "data:"
// and the like do not.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::fw {

struct Url {
  std::string scheme;               // lower case
  std::optional<std::string> user;  // present when the address carries a user part (maybe empty)
  std::optional<std::string> password;
  std::optional<std::string> host;  // lower case; absent for "file:///..."
  std::optional<int> port;          // explicit, else the scheme's known default, else absent
  std::string text;                 // the parsed address written back
};

Result<Url> parse_url(std::string_view text);

// Same scheme, same host (both absent counts as equal), same port (explicit or
// default; both absent counts as equal).
bool same_origin(const Url& a, const Url& b);

// "scheme://host[:port]" of a parsed address (the port only when explicit and not the default).
std::string origin_text(const Url& url);

}  // namespace qm::fw

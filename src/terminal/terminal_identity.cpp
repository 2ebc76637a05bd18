/*
 * Checks a terminal id byte by byte against fixed ASCII ranges, so the answer does not vary with
 * the locale or the sign of char.
 */
#include "terminal/terminal_identity.h"

#include <algorithm>

namespace qm::terminal {

bool is_safe_identity(std::string_view id) {
  if (id.empty() || id.size() > kMaxTerminalIdentityBytes) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return alnum(c) || c == '-' || c == '_'; });
}

}  // namespace qm::terminal

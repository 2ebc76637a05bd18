/*
 * Builds the scrollback policy from two environment variables, starting from the struct's
 * defaults, and renders it as JSON.
 */
#include "debug/data_policy.h"
#include "framework/json.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

namespace qm::debug {
namespace {
// Digits only, one optional leading "+", no white space, fitting 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so n is at most 4294967295 before the next step and the 64-bit
    // product cannot overflow.
    if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}
}  // namespace

DataPolicy get_data_policy() {
  DataPolicy p;
  if (const char* v = std::getenv("QUILLMERE_PERSIST_SCROLLBACK"); v && std::string_view(v) == "0")
    p.persist_scrollback = false;
  if (const char* v = std::getenv("QUILLMERE_RETENTION_DAYS")) {
    // Clamps to 1 through 365: "0" gives 1 and "400" gives 365, while text that does not parse,
    // such as "-3", keeps the default.
    if (auto n = parse_u32(v)) p.retention_days = *n == 0 ? 1 : (*n > 365 ? 365 : *n);
  }
  return p;
}

fw::json data_policy_json(const DataPolicy& policy) {
  return {{"persistScrollback", policy.persist_scrollback}, {"retentionDays", policy.retention_days}};
}

}  // namespace qm::debug

/*
 * Judges addresses by the parts the shared URL parser returns, not by the raw text, and key
 * variable names byte by byte in plain ASCII.
 */
#include "agent/endpoint_rules.h"

#include "core/text.h"
#include "core/unicode_text.h"
#include "core/url.h"

namespace qm::agent {

Result<std::string> validate_base_url(std::string_view text) {
  std::string_view trimmed = trim_ascii_end(trim_unicode_white_space(text), "/");
  if (trimmed.size() > 8192) return fail(kBaseUrlTooLong);
  auto url = parse_url(trimmed);
  if (!url) {
    // A URL of another scheme still parsed; only its scheme is wrong.
    if (url.error().code == "unsupported-scheme" && !trimmed.empty()) return fail(kBaseUrlScheme);
    return fail(kInvalidBaseUrl);
  }
  const std::string& s = url->scheme;
  if ((s != "http" && s != "https" && s != "ws" && s != "wss") || url->host.empty()) return fail(kBaseUrlScheme);
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) return fail(kBaseUrlExtras);
  // The written-out URL can end in "/" again although the input lost its own, so the trim is
  // repeated and callers can append "/models" directly.
  return std::string(trim_ascii_end(url->href(), "/"));
}

bool is_loopback_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || url->host.empty()) return false;
  switch (url->host_kind) {
    case Url::HostKind::Domain:
      return url->host == "localhost";  // the parser lower-cased it
    case Url::HostKind::Ipv4:
      // The prefix test belongs to the IPv4 kind alone: 127.example.com is a Domain and would have
      // to equal localhost.
      return url->host.starts_with("127.");
    case Url::HostKind::Ipv6:
      return url->host == "[::1]";
  }
  return false;
}

bool is_valid_key_variable(std::string_view name) {
  if (name.empty()) return false;
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!upper(name[0]) && name[0] != '_') return false;
  for (char c : name)
    if (!upper(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

}  // namespace qm::agent

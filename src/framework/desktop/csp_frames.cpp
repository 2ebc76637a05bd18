/*
 * Decides on a frame by picking one directive's source list out of the policy text and trying its
 * sources in order until one matches; no match means refusal. Sources are lowercased before they
 * are compared, so the matching helpers work on lowercase text. Nothing is cached, so each call
 * reads the policy again.
 */
#include "framework/desktop/csp_frames.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "framework/desktop/url.h"

#include "core/text.h"

namespace qm::fw {
namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The "<=" keeps a trailing empty piece: "a;" gives "a" and "", and empty text gives one empty
  // piece. The views point into the caller's text.
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The source list of a directive, or nothing when the policy lacks it.
std::optional<std::vector<std::string>> sources_of(std::string_view policy, std::string_view directive) {
  for (auto part : split(policy, ';')) {
    std::vector<std::string> tokens;
    for (auto tok : split(trim_ascii(part, " \t"), ' '))
      if (!trim_ascii(tok, " \t").empty()) tokens.emplace_back(trim_ascii(tok, " \t"));
    // The first directive of the name wins and later repeats are ignored. One without sources
    // returns an empty list, which differs from nothing: it admits no frame.
    if (tokens.empty() || ascii_lower(tokens.front()) != directive) continue;
    tokens.erase(tokens.begin());
    return tokens;
  }
  return std::nullopt;
}

bool host_matches(std::string_view pattern, std::string_view host) {
  if (pattern.starts_with("*.")) {
    std::string_view suffix = pattern.substr(1);  // ".localhost"
    // "*.localhost" matches "a.localhost" but not "localhost" itself.
    return host.size() > suffix.size() && host.ends_with(suffix);
  }
  return pattern == host;
}

// A host source such as "http://127.0.0.1:*" or "http://*.localhost:*".
bool host_source_matches(std::string_view source, const Url& url) {
  std::string_view rest = source;
  std::string scheme;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    scheme = ascii_lower(rest.substr(0, p));
    rest.remove_prefix(p + 3);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string_view host = rest, port;
  // A bracketed IPv6 host has colons of its own, so it is not split here.
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.front() != '[') {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // An "http:" source also admits the "https:" form of the same place.
  if (!scheme.empty() && scheme != url.scheme && !(scheme == "http" && url.scheme == "https")) return false;
  if (!url.host || !host_matches(ascii_lower(host), *url.host)) return false;
  if (port == "*") return true;
  // The default follows the address's scheme, not the source's: an "http:" source without a port
  // wants 443 for an https address. Other schemes give -1, which equals an address without a port.
  int default_port = url.scheme == "http" ? 80 : url.scheme == "https" ? 443 : -1;
  int wanted = default_port;
  if (!port.empty()) {
    try {
      wanted = std::stoi(std::string(port));
    } catch (...) {
      return false;
    }
  }
  return url.port.value_or(-1) == wanted;
}
}  // namespace

bool csp_allows_frame(std::string_view policy, std::string_view self_origin, std::string_view url) {
  std::string_view scheme_part = url.substr(0, url.find(':'));
  std::string scheme = ascii_lower(scheme_part);
  if (scheme == "about") return true;
  auto sources = sources_of(policy, "frame-src");
  // The fallback applies only when "frame-src" is absent, not when it is empty.
  if (!sources) sources = sources_of(policy, "default-src");
  if (!sources) return true;
  auto parsed = parse_url(url);
  for (const auto& source : *sources) {
    std::string s = ascii_lower(source);
    if (s == "'none'") continue;
    if (s == "'self'") {
      auto self = parse_url(self_origin);
      if (parsed && self && same_origin(*parsed, *self)) return true;
      continue;
    }
    if (s.size() > 1 && s.back() == ':' && s.find('/') == std::string::npos) {  // scheme source "data:"
      // The scheme was cut from the raw address, so "data:" can match even if parse_url rejected
      // the address.
      if (scheme + ":" == s) return true;
      continue;
    }
    if (s.front() == '\'') continue;  // nonces, hashes, keywords
    if (parsed && host_source_matches(s, *parsed)) return true;
  }
  return false;
}

}  // namespace qm::fw

#pragma once
// URLs by the WHATWG URL Standard, for the special schemes http, https, ws, wss
// and ftp (the only ones the program requests or accepts). Host names go
// through ICU's UTS #46 (non-transitional, CheckBidi, CheckJoiners, no STD3
// rules), IPv4 and IPv6 hosts are parsed and serialised as the standard says.
//
// A URL of any other scheme ("file:", "mailto:", "foo:") is refused with the
// code "unsupported-scheme" and `Error::message` holding the scheme (lower
// case), so callers can tell "not a URL" from "a URL we do not handle".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm {

struct Url {
  enum class HostKind { Domain, Ipv4, Ipv6 };

  std::string scheme;  // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::string host;      // serialised: a lower-case ASCII name, dotted IPv4, or "[v6]"
  HostKind host_kind = HostKind::Domain;
  std::optional<uint16_t> port;       // none when absent or the scheme's default
  std::vector<std::string> path;      // percent-encoded segments
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"

  std::string href() const;
  std::string origin() const;      // scheme "://" host [":" port]
  std::string host_port() const;   // the standard's "host": hostname [":" port]
  const std::string& hostname() const { return host; }
  std::string port_text() const;   // "" when none
  std::string pathname() const;    // "/" joined segments
  std::string search() const;      // "" or "?" query (empty query gives "")
  std::string hash() const;        // "" or "#" fragment
  // The port in use: the explicit one, else the scheme's default.
  uint16_t port_or_default() const;
  // The host without brackets (an IPv6 address as text, for socket calls).
  std::string bare_host() const;
};

// The port a special scheme implies (80, 443, 80, 443, 21); nothing for others.
std::optional<uint16_t> default_port(std::string_view scheme);

// The basic URL parser. Failure: code "invalid-url" (message "Invalid URL"), or
// code "unsupported-scheme" (message = the scheme) for schemes outside the five.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// A plain web address: scheme http or https, a host, no user name and no
// password. The only addresses a browser preview shows; its navigation filter
// and its web-process guard both ask this.
bool is_plain_web_address(const Url& url);
// The same for text, parsed against `base` when given (a redirect's target).
bool is_plain_web_address(std::string_view text, const Url* base = nullptr);

// Host parsing alone, as the standard does it for special schemes.
struct ParsedHost {
  std::string serialized;
  Url::HostKind kind;
};
Result<ParsedHost> parse_special_host(std::string_view input);

// Percent-decoding of text (bytes; "%zz" stays as written).
std::string percent_decode(std::string_view text);

}  // namespace qm

/*
 * Works out which proxy and which extra roots apply to one request URL, and fails with a sentence
 * for the user when a setting is unusable. build_http_agent picks the proxy variable by scheme,
 * holds the URL's host against the bypass list, and reads the value as a proxy address only if no
 * entry matched; the PEM file is loaded last. Nothing is cached between calls, so a changed
 * variable or file counts from the next call. secret_would_travel_in_clear takes the finished
 * settings, because its verdict depends on the proxy decision.
 */
#include "agent/http_agent.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "agent/endpoint_rules.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "core/url.h"

namespace qm::agent {
namespace {

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  // An IPv4 address fills the first four bytes and the rest stay zero, so two addresses of one
  // family can be compared as whole arrays.
  std::array<unsigned char, 16> bytes{};
};

std::optional<IpAddress> parse_ip(const std::string& text) {
  IpAddress ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// Compares the leading bits, highest bit of each byte first: bit 9 is bit 6 of byte 1. Zero bits
// match everything, so the caller must compare the families itself.
bool same_prefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) {
    unsigned byte = i / 8, bit = 7 - i % 8;
    if (((a.bytes[byte] >> bit) & 1) != ((b.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

struct Range {
  IpAddress address;
  unsigned prefix;
};

std::optional<Range> parse_range(const std::string& entry) {
  size_t slash = entry.find('/');
  auto ip = parse_ip(entry.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = std::string_view(entry).substr(slash + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // At most ten digits keeps the sum below from overflowing before the range check sees it.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  unsigned long prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > (ip->family == AF_INET ? 32u : 128u)) return std::nullopt;
  return Range{*ip, static_cast<unsigned>(prefix)};
}

// The bypass list cut into entries, ports removed.
std::vector<std::string> bypass_entries(const std::string& list) {
  std::vector<std::string> out;
  for (auto piece_view : split_unicode_white_space(list)) {
    size_t start = 0;
    // A start equal to the size still runs once, for the empty piece after a last comma; one past
    // the size ends the loop.
    while (start <= piece_view.size()) {
      size_t comma = piece_view.find(',', start);
      std::string piece(piece_view.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      start = comma == std::string_view::npos ? piece_view.size() + 1 : comma + 1;
      if (piece.empty()) continue;
      // "[::1]:443" and "[::1" both become "::1".
      if (piece.front() == '[') {
        size_t close = piece.find(']');
        if (close == std::string::npos) piece = piece.substr(1);
        else if (close + 1 < piece.size() && piece[close + 1] == '/') { /* stays whole */ }
        else piece = piece.substr(1, close - 1);
      } else if (std::count(piece.begin(), piece.end(), ':') == 1) {
        // Exactly one colon means a port: "localhost:8080" becomes "localhost", while a bare "::1"
        // has more and stays whole.
        piece = piece.substr(0, piece.find(':'));
      }
      if (!piece.empty()) out.push_back(std::move(piece));
    }
  }
  return out;
}

std::string http_proxy_message(const std::string& variable) {
  return variable + " must be an http:// proxy address, such as http://proxy.example:8080.";
}

Result<HttpProxy> proxy_from_value(const std::string& variable, const std::string& value) {
  std::string text = value.find("://") != std::string::npos ? value : "http://" + value;
  auto url = parse_url(text);
  if (!url || url->scheme != "http") return fail(http_proxy_message(variable));
  if (url->host.empty() || url->host_kind == Url::HostKind::Ipv6)
    return fail(variable + ": use a host name or IPv4 address for the proxy.");
  HttpProxy proxy;
  proxy.variable = variable;
  proxy.address = "http://" + url->host + ":" + std::to_string(url->port_or_default());
  if (!url->username.empty() || !url->password.empty()) {
    std::string user = percent_decode(url->username), pass = percent_decode(url->password);
    // Basic credentials are joined as user:password and split at the first colon, so a user name
    // with a decoded "%3A" in it would be read wrongly.
    if (!is_valid_utf8(user) || !is_valid_utf8(pass) || user.find(':') != std::string::npos)
      return fail(http_proxy_message(variable));
    proxy.username = std::move(user);
    proxy.password = std::move(pass);
  }
  return proxy;
}

// Takes the earliest queued error and drops the rest; the queue belongs to the thread, and
// leftovers would turn up as the reason of a later failure.
std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// All or nothing: one unreadable certificate fails the whole file, even if others before it were
// good.
Result<std::shared_ptr<const ExtraRoots>> load_extra_roots(const std::string& path) {
  const std::string prefix = "NODE_EXTRA_CA_CERTS (" + path + ") ";
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return fail(prefix + "could not be read: " + os_error_text(errno));
  // BIO_CLOSE hands the file over, so BIO_free also closes it.
  BIO* bio = BIO_new_fp(file, BIO_CLOSE);
  auto roots = std::make_shared<ExtraRoots>();
  roots->path = path;
  ERR_clear_error();
  std::optional<std::string> failure;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      // Finding no further start line is the normal end of a PEM file, and also what an empty file
      // gives; the check for no certificates catches that one later.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) ERR_clear_error();
      else failure = prefix + "is not a valid PEM file: " + openssl_reason();
      break;
    }
    std::string kind = name;
    // Blocks of other kinds, such as private keys, are skipped without an error.
    if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE") {
      // d2i_X509 moves the pointer it is given, so it gets a copy and data can still be stored and
      // freed.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (!cert) failure = prefix + "holds a certificate that cannot be a root: " + openssl_reason();
      else {
        roots->der_certificates.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (failure) break;
  }
  BIO_free(bio);
  if (failure) return fail(*failure);
  if (roots->der_certificates.empty()) return fail(prefix + "holds no PEM certificates.");
  return std::shared_ptr<const ExtraRoots>(std::move(roots));
}

}  // namespace

std::optional<std::string> read_setting_variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  std::string trimmed(trim_unicode_white_space(v));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Result<HttpAgentSettings> build_http_agent(std::string_view request_url) {
  auto url = parse_url(request_url);
  if (!url) return fail(kRequestUrlInvalid);
  HttpAgentSettings settings;

  std::optional<std::pair<std::string, std::string>> chosen;  // variable, value
  if (url->scheme == "https" || url->scheme == "http") {
    const std::array<const char*, 4> names =
        url->scheme == "https" ? std::array<const char*, 4>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
                               : std::array<const char*, 4>{"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    // The first usable variable wins, lower case before upper case and the scheme's own before
    // all_proxy; an empty one counts as unset. ws and wss URLs get no proxy here.
    for (const char* name : names) {
      if (auto v = read_setting_variable(name)) {
        chosen.emplace(name, *v);
        break;
      }
    }
  }
  bool bypass = false;
  if (chosen && !url->host.empty()) {
    auto list = read_setting_variable("no_proxy");
    if (!list) list = read_setting_variable("NO_PROXY");
    if (list) {
      auto entries = bypass_entries(*list);
      // Ranges are checked before matching starts, so a bad one is reported even when an earlier
      // entry would have matched.
      for (const auto& e : entries)
        if (e.find('/') != std::string::npos && !parse_range(e))
          return fail("NO_PROXY entry \"" + e + "\" is not a valid address range.");
      std::optional<IpAddress> host_ip;
      if (url->host_kind != Url::HostKind::Domain) host_ip = parse_ip(url->bare_host());
      std::string host_name = ascii_lower(url->host);
      while (!host_name.empty() && host_name.back() == '.') host_name.pop_back();
      for (const auto& e : entries) {
        if (e == "*") {
          bypass = true;
        } else if (e.find('/') != std::string::npos) {
          auto range = parse_range(e);
          bypass = host_ip && host_ip->family == range->address.family &&
                   same_prefix(*host_ip, range->address, range->prefix);
        } else if (host_ip) {
          auto ip = parse_ip(e);
          bypass = ip && ip->family == host_ip->family && ip->bytes == host_ip->bytes;
        } else {
          // "*.example.com", ".example.com" and "example.com" mean the same. Each matches
          // example.com and api.example.com but not badexample.com, because the suffix is compared
          // with its dot.
          std::string_view name = e;
          while (name.starts_with("*.")) name.remove_prefix(2);
          while (name.starts_with('.')) name.remove_prefix(1);
          while (name.ends_with('.')) name.remove_suffix(1);
          if (name.empty()) continue;
          std::string lower = ascii_lower(name);
          bypass = host_name == lower || host_name.ends_with("." + lower);
        }
        if (bypass) break;
      }
    }
  }
  // The value is parsed only when it will be used, so a malformed proxy does no harm to a bypassed
  // host.
  if (chosen && !bypass) settings.proxy = TRY(proxy_from_value(chosen->first, chosen->second));

  if (auto path = read_setting_variable("NODE_EXTRA_CA_CERTS")) settings.extra_roots = TRY(load_extra_roots(*path));
  return settings;
}

bool secret_would_travel_in_clear(std::string_view request_url, const HttpAgentSettings& settings) {
  auto url = parse_url(request_url);
  // A URL that cannot be read counts as unencrypted, so the key is held back in doubt.
  if (!url) return true;
  if (url->scheme == "https" || url->scheme == "wss") return false;
  return settings.proxy.has_value() || !is_loopback_url(request_url);
}

}  // namespace qm::agent

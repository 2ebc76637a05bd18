/*
 * Gives each pair of provider and scope its own web origin under localhost, and finds the provider
 * again from the key in that origin. The key is the start of a salted hash, so equal inputs give
 * equal host names, while the registry remembers which provider a key was issued for. Parsing
 * checks only the shape of a host name; whether its key is still known is a separate lookup.
 */
#include "documents/document_origins.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/sha256.h"
#include "core/text.h"
#include "documents/provider_store.h"

namespace qm::documents {
namespace {

struct OriginEntry {
  std::string key;
  std::string provider;
};

struct OriginRegistry {
  std::mutex mutex;  // a leaf
  std::deque<OriginEntry> entries;  // oldest first
};
OriginRegistry& registry() {
  static auto* r = new OriginRegistry();  // gateway threads may read it during exit
  return *r;
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string origin_of(char prefix, std::string_view gateway_url, std::string_view key) {
  std::string out = "http://";
  out += prefix;
  out += '-';
  out += key;
  out += ".localhost:";
  out += gateway_port_text(gateway_url);
  return out;
}

}  // namespace

std::string_view gateway_port_text(std::string_view gateway_url) {
  // The last colon counts, since the scheme brings one of its own. Text without a colon is taken
  // as the port itself.
  auto colon = gateway_url.rfind(':');
  return colon == std::string_view::npos ? gateway_url : gateway_url.substr(colon + 1);
}

std::string document_origin_key(std::string_view salt, std::string_view provider_id, std::string_view scope) {
  Sha256 h;
  h.update(std::string_view("document\0", 9));
  // The explicit length 9 keeps the zero byte that a plain literal would lose. The zero bytes
  // between the parts keep "ab" + "c" and "a" + "bc" from hashing alike, as long as no part
  // contains one.
  h.update(salt);
  h.update(std::string_view("\0", 1));
  h.update(provider_id);
  h.update(std::string_view("\0", 1));
  h.update(scope);
  // parse_document_host demands exactly this length, so the two must change together.
  return to_hex(h.finish()).substr(0, 32);
}

std::string document_origin(std::string_view gateway_url, std::string_view provider_id, std::string_view scope) {
  std::string key = document_origin_key(origin_salt(), provider_id, scope);
  OriginRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    // A known key is neither added twice nor moved to the back, so eviction follows the first
    // issue, not the last use.
    bool known = std::any_of(r.entries.begin(), r.entries.end(), [&](const OriginEntry& e) { return e.key == key; });
    if (!known) {
      // The key pushed out still parses as a host, but its lookup gives nothing until
      // document_origin registers it again.
      if (r.entries.size() >= kMaxOriginEntries) r.entries.pop_front();
      r.entries.push_back({key, std::string(provider_id)});
    }
  }
  return origin_of('d', gateway_url, key);
}

std::string document_frame_origin(std::string_view gateway_url, std::string_view key) {
  return origin_of('d', gateway_url, key);
}

std::string document_provider_origin(std::string_view gateway_url, std::string_view key) {
  return origin_of('v', gateway_url, key);
}

std::optional<std::string> lookup_origin_provider(std::string_view key) {
  OriginRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& e : r.entries)
    if (e.key == key) return e.provider;
  return std::nullopt;
}

void forget_provider_origins(std::string_view provider_id) {
  OriginRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  // One provider can have many entries, one for each scope, so all of them are removed.
  std::erase_if(r.entries, [&](const OriginEntry& e) { return e.provider == provider_id; });
}

void clear_origin_registry() {
  OriginRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.clear();
}

std::optional<DocumentHost> parse_document_host(std::string_view gateway_url, std::string_view host) {
  if (host.size() < 2) return std::nullopt;
  DocumentHostKind kind;
  if (host.starts_with("d-")) kind = DocumentHostKind::Frame;
  else if (host.starts_with("v-")) kind = DocumentHostKind::Provider;
  else return std::nullopt;
  std::string_view rest = host.substr(2);
  // The port is part of the suffix, so a host name with another port is refused. The ends_with
  // test also guarantees that the subtraction below cannot wrap.
  std::string suffix = ".localhost:" + std::string(gateway_port_text(gateway_url));
  if (!rest.ends_with(suffix)) return std::nullopt;
  std::string_view key = rest.substr(0, rest.size() - suffix.size());
  if (key.size() != 32 || !is_lower_hex(key)) return std::nullopt;
  return DocumentHost{kind, std::string(key)};
}

bool is_document_origin(std::string_view gateway_url, std::string_view origin) {
  // The host must end in the port, so a closing slash has to go before parsing.
  origin = trim_ascii_end(origin, "/");
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  return parse_document_host(gateway_url, origin.substr(kScheme.size())).has_value();
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so a character outside ASCII becomes several escapes. Slashes stay, which
  // keeps a path's structure: "a b/c" becomes "a%20b/c".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '/' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      append_hex_byte(out, c, true);
    }
  }
  return out;
}

}  // namespace qm::documents

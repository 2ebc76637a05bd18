/*
 * Builds the policy header of a view page from fixed directives plus the sources its resource
 * declares under "csp". Each declared entry is checked before it is joined in, so it cannot bring
 * a space or semicolon that would start another source or directive. Entries that fail are left
 * out without an error.
 */
#include "plugins/views/view_policy.h"

#include <vector>

#include "core/text.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// After the scheme, "*.example.com:443/a" is tested as the labels "example" and "com", while
// "localhost" fails for want of a dot and "a..b" for its empty label.
bool is_allowed_csp_source(std::string_view s) {
  if (s.size() == 5) return s == "blob:" || s == "data:";
  std::string_view rest;
  if (s.starts_with("https://")) rest = s.substr(8);
  else if (s.starts_with("wss://")) rest = s.substr(6);
  else return false;
  if (s.size() > 256) return false;
  std::string_view host = rest.substr(0, rest.find_first_of(":/"));
  if (host.size() >= 2 && host.starts_with("*.")) host.remove_prefix(2);
  if (host.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (char c : label)
      if (!alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The label loop saw only the host; this pass also covers the port and path, where quotes,
  // spaces, semicolons and "?" are refused.
  for (char c : rest)
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '*' && c != '/' && c != '_') return false;
  return true;
}

std::string csp_sources(const sorted_json& ui, std::string_view list) {
  if (!ui.is_object()) return {};
  auto csp = ui.find("csp");
  if (csp == ui.end() || !csp->is_object()) return {};
  auto entries = csp->find(list);
  if (entries == csp->end() || !entries->is_array()) return {};
  std::string out;
  for (const auto& e : *entries) {
    if (!e.is_string() || !is_allowed_csp_source(e.get_ref<const std::string&>())) continue;
    if (!out.empty()) out += ' ';
    out += e.get_ref<const std::string&>();
  }
  return out;
}

std::string view_content_security_policy(const sorted_json& ui) {
  std::string r = csp_sources(ui, "resourceDomains"), c = csp_sources(ui, "connectDomains"),
              f = csp_sources(ui, "frameDomains"), b = csp_sources(ui, "baseUriDomains");
  std::vector<std::string> directives = {
      "default-src 'none'",
      "script-src 'self' 'unsafe-inline' 'unsafe-eval' blob: data: " + r,
      "style-src 'self' 'unsafe-inline' blob: data: " + r,
      "img-src 'self' data: blob: " + r,
      "font-src 'self' data: blob: " + r,
      "media-src 'self' data: blob: " + r,
      "connect-src blob: data: " + c,
      "worker-src 'self' blob: " + r,
      f.empty() ? "frame-src 'none'" : "frame-src " + f,
      b.empty() ? "base-uri 'self'" : "base-uri " + b,
      "object-src 'none'",
      "form-action 'none'",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    // An empty source list leaves a space at the end of directives such as connect-src, hence the
    // trim.
    out += trim_ascii(d);
  }
  return out;
}

}  // namespace qm::plugins

/*
 * Splits an address into its parts through a libcurl URL handle, then compares or prints those
 * parts. The lower-casing and the default port filled in by parse_url are what same_origin and
 * origin_text rely on, as they use the fields as they stand.
 */
#include "framework/desktop/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/text.h"

namespace qm::fw {
namespace {
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Copies the part and frees curl's own string; a part that is absent or cannot be read gives
// nullopt.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  CurlUrl u(curl_url());
  if (!u) return fail("out of memory while parsing an address");
  std::string copy(text);
  // curl takes a C string, so a NUL would cut the text short and a different address would be
  // parsed.
  if (copy.find('\0') != std::string::npos) return fail("the address holds a NUL character");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(std::string("not a valid address: ") + curl_url_strerror(rc));
  Url url;
  url.scheme = ascii_lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  url.user = part(u.get(), CURLUPART_USER);
  url.password = part(u.get(), CURLUPART_PASSWORD);
  if (auto h = part(u.get(), CURLUPART_HOST)) url.host = ascii_lower(*h);
  if (auto p = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    try {
      url.port = std::stoi(*p);
    } catch (...) {
      return fail("not a valid address: bad port");
    }
    // curl reports port 0 for "file:" addresses, which have none.
    if (url.port == 0 && url.scheme == "file") url.port.reset();
  }
  url.text = part(u.get(), CURLUPART_URL).value_or(copy);
  return url;
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

std::string origin_text(const Url& url) {
  std::string out = url.scheme + "://" + url.host.value_or("");
  int default_port = url.scheme == "http" ? 80 : url.scheme == "https" ? 443 : -1;
  if (url.port && *url.port != default_port) out += ":" + std::to_string(*url.port);
  return out;
}

}  // namespace qm::fw

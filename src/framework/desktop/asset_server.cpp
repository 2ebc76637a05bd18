/*
 * Turns a request into a response through a chain of checks (method, origin, path, lookup), where
 * the first to fail ends it with a plain-text 405 or 404.
 */
#include "framework/desktop/asset_server.h"

#include <curl/curl.h>

#include <memory>

#include "framework/desktop/app_origin.h"
#include "framework/desktop/url.h"

namespace qm::fw {
namespace {
SchemeResponse plain(int status, std::string text) {
  return {.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = std::move(text)};
}

// The decoded path of the address, without its leading "/"; nothing when the
// address does not parse or holds an encoded NUL.
std::optional<std::string> decoded_path(std::string_view uri) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string copy(uri);
  // The flag makes curl accept a scheme it has no handler for; without it the application's own
  // addresses would fail to parse.
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* path = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK || !path) return std::nullopt;
  // curl allocated the path, so it is copied before curl_free releases it.
  std::string out(path);
  curl_free(path);
  while (!out.empty() && out.front() == '/') out.erase(out.begin());
  return out;
}
}  // namespace

SchemeResponse serve_asset(const AssetSource& assets, std::string_view content_security_policy,
                           std::string_view method, std::string_view uri) {
  if (method != "GET" && method != "HEAD") return plain(405, "method not allowed");
  // This comes before decoding because decoded_path looks at the path alone and would accept
  // another host's address.
  if (!is_app_url(uri)) return plain(404, "not found");
  auto path = decoded_path(uri);
  if (!path) return plain(404, "not found");
  if (path->empty()) *path = "index.html";
  // An empty source answers 404 here; calling it would throw.
  std::optional<Asset> asset = assets ? assets(*path) : std::nullopt;
  if (!asset) return plain(404, "not found");
  SchemeResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", asset->mime}, {"Content-Security-Policy", std::string(content_security_policy)}};
  if (method == "GET") response.body = std::move(asset->body);
  return response;
}

}  // namespace qm::fw

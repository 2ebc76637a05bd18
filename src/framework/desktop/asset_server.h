#pragma once
// Serving the page's assets on the application's scheme. The assets are
// carried inside the executable; every response carries the page's
// content-security policy as a header, so the policy holds for every page.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace qm::fw {

struct Asset {
  std::string mime;
  std::string body;
};
// The asset at a path relative to the root ("index.html", "app.js"), or nothing.
using AssetSource = std::function<std::optional<Asset>(std::string_view path)>;

// The response to a request for `uri` on the application's scheme: 200 with the
// asset, its content type and the policy; 404 for an unknown path or another
// host; 405 for a method other than GET and HEAD. "/" means "index.html".
SchemeResponse serve_asset(const AssetSource& assets, std::string_view content_security_policy,
                           std::string_view method, std::string_view uri);

}  // namespace qm::fw

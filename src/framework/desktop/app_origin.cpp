/*
 * Both directions, building a page's address and recognising one, start from app_origin(), so the
 * scheme and host are decided in one place.
 */
#include "framework/desktop/app_origin.h"

#include "framework/desktop/url.h"

namespace qm::fw {

std::string app_origin() {
  std::string origin = kAppScheme;
  origin += "://localhost";
  return origin;
}

std::string window_start_url(std::string_view configured) {
  if (configured.find("://") != std::string_view::npos) return std::string(configured);
  while (!configured.empty() && configured.front() == '/') configured.remove_prefix(1);
  // The loop above dropped leading slashes, so "/index.html" and "index.html" give the same
  // address.
  return app_origin() + "/" + std::string(configured);
}

bool is_app_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  static const Url origin = *parse_url(app_origin());
  return same_origin(*parsed, origin) && !parsed->user && !parsed->password;
}

}  // namespace qm::fw

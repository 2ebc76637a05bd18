#pragma once
// Reads a content-security policy's frame sources, so the host can tell which
// addresses a page of the application may show in a frame.
#include <string_view>

namespace qm::fw {

// Whether the policy's "frame-src" (else "default-src") admits a frame at
// `url` for a page whose origin is `self_origin`. "about:" frames are always
// admitted, as browsers do. A policy without either directive admits anything.
bool csp_allows_frame(std::string_view policy, std::string_view self_origin, std::string_view url);

}  // namespace qm::fw

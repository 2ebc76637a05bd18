#pragma once
// Where the framework serves the application's pages: its own URI scheme on
// the host "localhost". The host serves one scheme only, so the http and the
// https form of the asset origin are the same origin here.
#include <string>
#include <string_view>

namespace qm::fw {

inline constexpr const char* kAppScheme = "quillmere";

// "quillmere://localhost", whichever form a window asks for.
std::string app_origin();

// The address a window opens: a page of the application ("index.html") or, when
// the configuration names a full address ("scheme://..."), that address.
std::string window_start_url(std::string_view configured);

// Whether the address is a page of the application (same scheme, host and port).
bool is_app_url(std::string_view url);

}  // namespace qm::fw

#pragma once
// The "navigation-guard" plug-in: the application's own windows ("main" and
// "detached-*") stay on the application's origin; an outside web address they
// try to open goes to the user's browser instead.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace qm::shell {

// The origin the framework serves the page under for this web view: the https
// form when the window configuration with this label asks for it, or, when no
// configuration carries the label, when the one of "main" does.
std::string app_origin_for(const std::vector<fw::WindowConfig>& windows, std::string_view webview);
std::string app_origin_for(const fw::App& app, std::string_view webview);

struct NavigationVerdict {
  bool allow = true;
  // Set when the refused address should open in the browser (the parsed address as text).
  std::optional<std::string> open_externally = {};
};

// The decision alone, with no side effect.
NavigationVerdict judge_navigation(std::string_view webview, std::string_view app_origin, std::string_view url);

// The plug-in's navigation hook: judges, and hands an address to the browser
// on the blocking pool without waiting for it.
bool guard_navigation(const fw::App& app, const std::string& webview, const std::string& url);

// Blocking: opens the address through the shell plug-in's facility; a failure
// is one line on standard error.
void open_in_external_browser(const fw::App& app, const std::string& url);

fw::Plugin navigation_guard_plugin();

}  // namespace qm::shell

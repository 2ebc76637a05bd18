/*
 * Decides from a request's origin and web view label whether it may reach the application's
 * commands. handle_app_invoke asks refuse_app_invoke first and dispatches only when no refusal
 * comes back. The origin test compares against the running gateway's URL, so with no gateway only
 * the label can cause a refusal.
 */
#include "app/invoke_guard.h"

#include "core/text.h"
#include "documents/document_origins.h"
#include "framework/module.h"
#include "lib/modules.h"

namespace qm::app {
namespace {
std::string port_text(std::string_view gateway_url) {
  auto colon = gateway_url.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(gateway_url.substr(colon + 1));
}

// An empty string passes; the caller guarantees 32 characters by checking the length first.
bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

bool is_plugin_view_origin(std::string_view gateway_url, std::string_view origin) {
  origin = trim_ascii_end(origin, "/");
  if (origin == gateway_url) return true;
  std::string suffix = ".localhost:" + port_text(gateway_url);
  constexpr std::string_view prefix = "http://p-";
  if (!origin.starts_with(prefix) || !origin.ends_with(suffix)) return false;
  // 41 is the 9 characters of the prefix plus 32 hex digits. With port 4100 the suffix has 15
  // characters, so the origin must have exactly 56.
  if (origin.size() != suffix.size() + 41) return false;
  return lower_hex(origin.substr(prefix.size(), 32));
}

bool is_plugin_view_request(const fw::Invoke& invoke, const std::optional<std::string>& gateway_url) {
  if (!gateway_url) return false;
  auto origin = invoke.header("Origin");
  if (!origin) return false;
  for (unsigned char c : *origin)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return is_plugin_view_origin(*gateway_url, *origin) || documents::is_document_origin(*gateway_url, *origin);
}

std::optional<std::string> refuse_app_invoke(const fw::Invoke& invoke) {
  if (is_plugin_view_request(invoke, fw::modules_gateway_url()))
    return "Application commands are unavailable in plugin views";
  if (invoke.webview.starts_with("test-preview-")) return "Application commands are unavailable in browser previews";
  return std::nullopt;
}

bool handle_app_invoke(const fw::App& app, fw::Invoke& invoke) {
  // A rejected invoke has had its answer, so true marks it as handled and it must not be
  // dispatched as well.
  if (auto refusal = refuse_app_invoke(invoke)) {
    invoke.responder->reject(std::move(*refusal));
    return true;
  }
  return lib::dispatch_command(app, invoke);
}

}  // namespace qm::app

// The web-process half of the child web views' navigation guard: a WebKit web
// extension, loaded into every web process of the child views' context and
// nowhere else.
//
// WebKit asks the window side about a redirect only after the network layer
// has taken the user name and password out of its target, and then sends the
// request with them. Here the redirect is judged before that request goes out:
// its target, both as WebKit will request it and as the redirect's Location
// header wrote it (credentials included), must be a plain web address, the
// rule the preview's navigation filter applies. A refused redirect is
// cancelled; its request is never sent and the page that was shown stays.
#include <webkit2/webkit-web-extension.h>

#include "core/url.h"

namespace {

bool redirect_allowed(WebKitURIRequest* request, WebKitURIResponse* redirect) {
  const char* target = webkit_uri_request_get_uri(request);
  if (!target || !qm::is_plain_web_address(target)) return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(redirect);
  const char* location = headers ? soup_message_headers_get_one(headers, "Location") : nullptr;
  if (!location) return true;  // WebKit's own redirects (an upgrade to https) carry none
  const char* from = webkit_uri_response_get_uri(redirect);
  auto base = qm::parse_url(from ? from : "");
  return base && qm::is_plain_web_address(location, &*base);
}

// TRUE cancels the request.
gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse* redirect, gpointer) {
  return redirect && !redirect_allowed(request, redirect);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}

// Child web views (the browser preview): a second WebKitWebView laid over a
// window's page in the window's GtkOverlay, at bounds in logical pixels.
//
// Each runs in a web context of its own with its own data folder, so neither
// the application's scheme nor "test-frame" is reachable from it, and its user
// content manager has no script and no message handler: the page gets no
// bridge at all.
//
// Navigation: every navigation and every redirect is judged before its
// request is sent: one with a scheme other than http, https, about, data or
// blob is refused, and one to a web address must pass the view's navigation
// filter. WebKit does not say which frame navigates, so about, data and blob
// (a frame's own content) wait for the response, where the top frame's main
// resource meets the filter too. WebKit takes the credentials out of a
// redirect's address before it asks here, so every redirect is also judged in
// the web process by the extension in child_web_extension.cpp, which reads the
// redirect's own target; without that extension no child view is made. The
// plug-ins' navigation hooks hear every decision. New windows are never made
// (create answers NULL and new-window actions are ignored), so a preview never
// hands an address to xdg-open.
#include <filesystem>
#include <string_view>

#include "core/paths.h"
#include "framework/gtk/gtk_host_impl.h"

namespace qm::fw {
namespace {

GtkChildRec* find_child(GtkHost::Impl& impl, const std::string& label) {
  auto it = impl.children.find(label);
  return it == impl.children.end() ? nullptr : it->second.get();
}

Error no_child(const std::string& label) { return Error("no web view with label `" + label + "`"); }

std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  return scheme;
}

bool scheme_may_load(std::string_view url) {
  std::string scheme = scheme_of(url);
  return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob";
}

// A frame's own content: judged by the filter only as the top frame's response.
bool local_content(std::string_view url) {
  std::string scheme = scheme_of(url);
  return scheme == "about" || scheme == "data" || scheme == "blob";
}

bool filter_allows(GtkChildRec* rec, const std::string& url) {
  return !rec->config.navigation_filter || rec->config.navigation_filter(url);
}

bool hooks_allow(GtkChildRec* rec, const std::string& url) {
  App app = rec->host->app();
  return !app || app.allow_navigation(rec->config.label, url);
}

// The web-process extension that judges redirects (child_web_extension.cpp),
// in its own folder beside the executable: WebKit loads every module there.
Result<std::filesystem::path> child_extension_dir() {
  auto exe = executable_dir();
  if (!exe) return fail("the folder of the running program is unknown");
  std::filesystem::path dir = *exe / QM_CHILD_EXTENSION_DIR;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / QM_CHILD_EXTENSION_FILE, ec))
    return fail("the web views' navigation guard is missing: " + (dir / QM_CHILD_EXTENSION_FILE).string());
  return dir;
}

Result<WebKitWebContext*> child_context(GtkHost::Impl& impl) {
  if (impl.child_context) return impl.child_context;
  // Without the guard a redirect would go unjudged: no child view then.
  const std::string extension_dir = TRY(child_extension_dir()).string();
  App app = impl.app();
  std::string identifier = app ? app.context().identifier : std::string("quillmere");
  std::filesystem::path base;
  if (auto data = local_app_data_dir()) base = *data / identifier / "child-webviews";
  else base = std::filesystem::path(g_get_user_cache_dir()) / identifier / "child-webviews";
  const std::string data_dir = (base / "data").string();
  const std::string cache_dir = (base / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl.child_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);  // the context holds it
  webkit_web_context_set_web_extensions_directory(impl.child_context, extension_dir.c_str());
  return impl.child_context;
}

gboolean on_child_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* rec = static_cast<GtkChildRec*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      bool allowed = scheme_may_load(url) && (local_content(url) || filter_allows(rec, url)) && hooks_allow(rec, url);
      if (allowed) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The handler is told; the window is never made whatever it answers.
      if (rec->config.on_new_window) (void)rec->config.on_new_window(url);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      std::string url = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      bool allowed = filter_allows(rec, url) && hooks_allow(rec, url);
      if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

gboolean on_child_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  // A refused navigation keeps the page that was there instead of an error page.
  return g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
}

void on_child_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* rec = static_cast<GtkChildRec*>(data);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (!rec->config.on_page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  auto handler = rec->config.on_page_load;  // the view may be closed from inside it
  handler(event == WEBKIT_LOAD_STARTED, uri ? uri : "");
}

GtkWidget* on_child_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void drop_child(GtkHost::Impl& impl, const std::string& label, bool destroy_view) {
  auto node = impl.children.extract(label);
  if (node.empty()) return;
  GtkChildRec* rec = node.mapped().get();
  for (gulong id : rec->handlers) g_signal_handler_disconnect(rec->view, id);
  rec->handlers.clear();
  if (destroy_view) gtk_widget_destroy(GTK_WIDGET(rec->view));
}

bool autoplay_without_gesture(std::string_view args) {
  return args.find("--autoplay-policy=no-user-gesture-required") != std::string_view::npos;
}

}  // namespace

gboolean place_child_view(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  for (auto& [label, rec] : impl->children) {
    if (GTK_WIDGET(rec->view) != widget) continue;
    const ChildBounds& b = rec->config.bounds;
    allocation->x = static_cast<int>(b.x);
    allocation->y = static_cast<int>(b.y);
    allocation->width = std::max(1, static_cast<int>(b.width));
    allocation->height = std::max(1, static_cast<int>(b.height));
    return TRUE;
  }
  return FALSE;
}

void forget_child_views(GtkHost::Impl& impl, const std::string& window) {
  std::vector<std::string> labels;
  for (auto& [label, rec] : impl.children)
    if (rec->config.window == window) labels.push_back(label);
  // The views go with the window's widgets.
  for (const auto& label : labels) drop_child(impl, label, false);
}

Status GtkHost::create_child_webview(const App& app, ChildWebViewConfig config) {
  GtkWindowRec* window = impl_->find(config.window);
  if (!window) return fail("no window with label `" + config.window + "`");
  if (find_child(*impl_, config.label) || impl_->find(config.label))
    return fail("a web view with label `" + config.label + "` already exists");
  impl_->app_core = app.core();
  WebKitWebContext* context = TRY(child_context(*impl_));
  auto rec = std::make_unique<GtkChildRec>();
  rec->host = impl_.get();
  rec->config = std::move(config);
  GtkChildRec* r = rec.get();

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitWebsitePolicies* policies = autoplay_without_gesture(r->config.additional_browser_args)
                                        ? webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr)
                                        : webkit_website_policies_new();
  r->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         manager, "website-policies", policies, nullptr));
  g_object_unref(manager);
  g_object_unref(policies);
  r->handlers = {
      g_signal_connect(r->view, "decide-policy", G_CALLBACK(on_child_policy), r),
      g_signal_connect(r->view, "load-changed", G_CALLBACK(on_child_load_changed), r),
      g_signal_connect(r->view, "load-failed", G_CALLBACK(on_child_load_failed), r),
      g_signal_connect(r->view, "create", G_CALLBACK(on_child_create), r),
  };
  const std::string label = r->config.label;
  const std::string url = r->config.url;
  impl_->children.emplace(label, std::move(rec));
  gtk_overlay_add_overlay(GTK_OVERLAY(window->overlay), GTK_WIDGET(r->view));
  gtk_widget_show(GTK_WIDGET(r->view));
  webkit_web_view_load_uri(r->view, url.c_str());
  return {};
}

bool GtkHost::has_child_webview(const std::string& label) { return find_child(*impl_, label) != nullptr; }

Status GtkHost::child_webview_navigate(const std::string& label, const std::string& url) {
  GtkChildRec* rec = find_child(*impl_, label);
  if (!rec) return fail(no_child(label));
  webkit_web_view_load_uri(rec->view, url.c_str());
  return {};
}

Status GtkHost::child_webview_eval(const std::string& label, const std::string& script) {
  GtkChildRec* rec = find_child(*impl_, label);
  if (!rec) return fail(no_child(label));
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Status GtkHost::child_webview_reload(const std::string& label) {
  GtkChildRec* rec = find_child(*impl_, label);
  if (!rec) return fail(no_child(label));
  webkit_web_view_reload(rec->view);
  return {};
}

Status GtkHost::child_webview_set_bounds(const std::string& label, const ChildBounds& bounds) {
  GtkChildRec* rec = find_child(*impl_, label);
  if (!rec) return fail(no_child(label));
  rec->config.bounds = bounds;
  gtk_widget_queue_resize(GTK_WIDGET(rec->view));
  return {};
}

Status GtkHost::child_webview_show(const std::string& label) {
  GtkChildRec* rec = find_child(*impl_, label);
  if (!rec) return fail(no_child(label));
  gtk_widget_show(GTK_WIDGET(rec->view));
  return {};
}

Status GtkHost::child_webview_hide(const std::string& label) {
  GtkChildRec* rec = find_child(*impl_, label);
  if (!rec) return fail(no_child(label));
  gtk_widget_hide(GTK_WIDGET(rec->view));
  return {};
}

Status GtkHost::child_webview_close(const std::string& label) {
  if (!find_child(*impl_, label)) return fail(no_child(label));
  drop_child(*impl_, label, true);
  return {};
}

}  // namespace qm::fw

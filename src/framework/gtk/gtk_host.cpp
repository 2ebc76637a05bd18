// The GTK host: the main loop and its work queue, windows with their web
// views, the application's URI schemes, the page bridge and the navigation
// hooks. Trays are in gtk_tray.cpp, dialogs in gtk_dialogs.cpp.
//
// Navigation: WebKit asks before every navigation of every frame and does not
// say whether it is the top frame's. An address a frame of an application
// page could show (its policy's frame sources), or any address once such a
// frame exists, may be a frame's navigation: those go ahead and the top frame's
// are judged when WebKit reports their response (or their failure), which it
// does for the top frame's main resource only. Every other navigation can only
// be the top frame's and is judged before it starts, so no request leaves.
#include "framework/gtk/gtk_host.h"

#include <libsoup/soup.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "core/log.h"
#include "framework/desktop/app_origin.h"
#include "framework/desktop/bridge.h"
#include "framework/desktop/csp_frames.h"
#include "framework/gtk/gtk_host_impl.h"
#include "framework/json.h"

namespace qm::fw {
namespace {

constexpr const char* kTestFrameScheme = "test-frame";

// ---- the work queue ----

gboolean on_wake(gpointer data) {
  // By the time drain_queue returns it has emptied the queue and cleared wake_scheduled, so this
  // idle source can be removed; the next work queued adds a new one.
  static_cast<GtkHost::Impl*>(data)->drain_queue();
  return G_SOURCE_REMOVE;
}

// ---- URI schemes ----

// Finishes a scheme request with a response (main thread).
void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  // g_bytes_new copies the body, because WebKit may still be reading the stream after the caller's
  // response is gone.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(out, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    // The header name is compared without regard to case. A match sets WebKit's own content type,
    // and the header still joins the list below like the others.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) webkit_uri_scheme_response_set_content_type(out, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, out);
  // These release the local references. The request keeps what it needs to finish sending the
  // body.
  g_object_unref(out);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers within the callback from the asset source. With no application the policy is an empty
// string, and a request without a method counts as GET.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  App app = impl->app();
  std::string csp = app ? app.context().content_security_policy : std::string();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SchemeResponse response = serve_asset(impl->options.assets, csp, method ? method : "GET",
                                        webkit_uri_scheme_request_get_uri(request));
  finish_scheme_request(request, response);
}

// A scheme request waiting for its handler's answer. Dropped unanswered, it
// answers 500 so the page's load does not hang.
struct PendingSchemeRequest {
  // A plain pointer, so the Impl must outlive every request that is still waiting.
  GtkHost::Impl* impl;
  WebKitURISchemeRequest* request;  // one reference held
  // Set by the first answer, so that the destructor does not send its 500 after a real one.
  bool answered = false;

  PendingSchemeRequest(GtkHost::Impl* i, WebKitURISchemeRequest* r) : impl(i), request(r) { g_object_ref(request); }
  // Runs when the last shared owner lets go, which for a handler that keeps the responder means
  // when it discards it.
  ~PendingSchemeRequest() {
    if (!answered) answer({.status = 500, .headers = {}, .body = "no answer"});
  }
  // May be called from any thread, since the WebKit work goes through run_on_main. The first call
  // takes the request pointer out, so a second one finds null and returns. The reference taken in
  // the constructor is released by the queued work after the response has been sent.
  void answer(SchemeResponse response) {
    answered = true;
    WebKitURISchemeRequest* req = std::exchange(request, nullptr);
    if (!req) return;
    // When the loop has ended the request is left as it is (the process is ending).
    impl->run_on_main([req, response = std::move(response)] {
      finish_scheme_request(req, response);
      g_object_unref(req);
    });
  }
};

// Copies method, address, headers and window label into a plain SchemeRequest, so the handler
// needs no WebKit objects and can answer later through the responder.
void on_test_frame_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  App app = impl->app();
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
    if (GtkWindowRec* rec = impl->find_view(view)) req.webview = rec->label;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char *name, *value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.emplace_back(name, value);
  }
  // Shared between the responder and this function: the responder is moved into the handler, yet
  // the check after the call still has to see whether an answer was given.
  auto pending = std::make_shared<PendingSchemeRequest>(impl, request);
  SchemeResponder responder = [pending](SchemeResponse response) mutable { pending->answer(std::move(response)); };
  // A false result, or no application at all, becomes a 404 unless the handler answered before
  // returning false. On true the request stays open until the responder is used or dropped.
  if (!app || !app.handle_scheme(kTestFrameScheme, std::move(req), std::move(responder))) {
    if (!pending->answered) pending->answer({.status = 404, .headers = {}, .body = "not found"});
  }
}

// Loopback addresses (the document origins among them) never go through a
// system proxy: the proxy the system names stays, with them left out.
void keep_loopback_off_proxy(WebKitWebContext* context) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  gchar** proxies = resolver ? g_proxy_resolver_lookup(resolver, "http://example.com/", nullptr, nullptr) : nullptr;
  const gchar* proxy = proxies && proxies[0] && g_strcmp0(proxies[0], "direct://") != 0 ? proxies[0] : nullptr;
  if (proxy) {
    const gchar* ignore[] = {"localhost", "*.localhost", "127.0.0.1", "::1", nullptr};
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, ignore);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
  }
  // Freed last because proxy points into this array. g_strfreev accepts null, which covers a
  // missing resolver or a failed lookup.
  g_strfreev(proxies);
}

// Works on the default web context, the same one create_window gives its views, so it has to run
// before the first view loads. The callbacks receive impl as a plain pointer with no destroy
// function.
void register_schemes(GtkHost::Impl* impl) {
  WebKitWebContext* context = webkit_web_context_get_default();
  keep_loopback_off_proxy(context);
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_scheme, impl, nullptr);
  webkit_web_context_register_uri_scheme(context, kTestFrameScheme, on_test_frame_scheme, impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {kAppScheme, kTestFrameScheme}) {
    // Secure keeps content of these schemes from being treated as mixed content in a secure page;
    // CORS-enabled lets pages of other origins request it under the usual CORS checks.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

// ---- the page bridge ----

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  // A message passes the label, page address, type and key checks in that order before anything in
  // it is acted on. Listen and Unlisten are answered at once, while Invoke hands the reply to a
  // responder that may answer later. Each path returns TRUE, which tells WebKit the reply is taken
  // care of here.
  auto* rec = static_cast<GtkWindowRec*>(data);
  GtkHost::Impl* impl = rec->host;
  // The page gets one fixed sentence whatever the cause; the actual reason goes to the log.
  auto refuse = [&](const std::string& why) {
    log_line("bridge", "refused a message in " + rec->label + ": " + why);
    webkit_script_message_reply_return_error_message(reply, "this page may not use the application bridge");
    return TRUE;
  };
  if (!bridge_label_allowed(rec->label)) return refuse("the window has no bridge");
  // The address is read for each message, because the same view can move from an application page
  // to another one during its life.
  const char* uri = webkit_web_view_get_uri(rec->view);
  if (!uri || !is_app_url(uri)) return refuse("the page is not the application's");
  if (!jsc_value_is_string(value)) return refuse("the message is not text");
  char* raw = jsc_value_to_string(value);
  std::string text(raw ? raw : "");
  g_free(raw);
  auto message = parse_bridge_message(text, rec->bridge_key);
  if (!message) return refuse(message.error().message);

  // This context is borrowed from the value, so it is good for the immediate answers below; the
  // Invoke path takes its own reference.
  JSCContext* context = jsc_value_get_context(value);
  auto answer_now = [&](bool ok, const json& v) {
    JSCValue* out = jsc_value_new_string(context, bridge_reply(ok, v).c_str());
    webkit_script_message_reply_return_value(reply, out);
    g_object_unref(out);
    return TRUE;
  };
  switch (message->kind) {
    case BridgeMessage::Kind::Listen:
      // deliver_script looks in this set before it runs an event in the page. Listening twice to
      // one event leaves a single entry, so one Unlisten removes it.
      rec->listened.insert(message->event);
      return answer_now(true, nullptr);
    case BridgeMessage::Kind::Unlisten:
      rec->listened.erase(message->event);
      return answer_now(true, nullptr);
    case BridgeMessage::Kind::Invoke:
      break;
  }
  App app = impl->app();
  if (!app) return answer_now(false, json("the application is not running"));
  // The message itself was valid here, so the page receives the refusal as a failed call with its
  // reason, not as the general bridge error.
  if (message->args_refusal) return answer_now(false, json(*message->args_refusal));

  // The answer can come after this callback has returned, when WebKit would have released both
  // objects. The responder's work drops these two references once the reply is sent.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  Invoke invoke;
  invoke.cmd = std::move(message->cmd);
  invoke.args = std::move(message->args);
  invoke.body = std::move(message->body);
  invoke.window = rec->label;
  invoke.webview = rec->label;
  // The application's origin goes in first and the headers sent by the page follow it.
  invoke.headers.emplace_back("Origin", app_origin());
  for (auto& header : message->headers) invoke.headers.push_back(std::move(header));
  // The reply text is built on the answering thread, and the JavaScript value is made later on the
  // main thread, where WebKit objects must be used.
  invoke.responder = std::make_shared<Responder>(invoke.cmd, [impl, reply, context](bool ok, json v) mutable {
    // Answers may come from any thread; the page hears them on the main thread.
    impl->run_on_main([reply, context, text = bridge_reply(ok, v)] {
      JSCValue* out = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, out);
      g_object_unref(out);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  app.handle_invoke(std::move(invoke));
  return TRUE;
}

// ---- navigation ----

// Could a frame of the current page be the one navigating to `url`?
bool may_be_frame_navigation(GtkWindowRec* rec, const std::string& url) {
  // The flag stays set until the next page commits. With no application there is no policy that
  // could permit a frame, so the answer below is no and the navigation is judged at once.
  if (rec->foreign_frames) return true;
  App app = rec->host->app();
  if (!app) return false;
  return csp_allows_frame(app.context().content_security_policy, app_origin(), url);
}

bool ask_navigation(GtkWindowRec* rec, const std::string& url) {
  App app = rec->host->app();
  // With no application there are no hooks to ask, so the navigation is allowed.
  return !app || app.allow_navigation(rec->label, url);
}

// Returning TRUE means the decision was made here; FALSE passes it to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* rec = static_cast<GtkWindowRec*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Example: the policy lists source A as a frame source. A navigation to A goes ahead and
      // sets foreign_frames, after which one to B, which the policy does not list, goes ahead too,
      // as a frame may have started it. Application addresses skip this branch and are put to the
      // hooks directly.
      if (!is_app_url(url) && may_be_frame_navigation(rec, url)) {
        // Judged at its response if it turns out to be the top frame's.
        rec->foreign_frames = true;
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      if (ask_navigation(rec, url)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // Pages open no windows of their own; the hooks still hear the address
      // (the navigation guard hands outside addresses to the browser).
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      (void)ask_navigation(rec, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      // The hooks' answer does not matter here: even an allowed address opens no window.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Frames and subresources such as images or scripts leave here without reaching the hooks,
      // so one page load does not ask them many times.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      std::string url = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      // Application addresses were put to the hooks when the navigation started, so asking again
      // would make them hear the same address twice.
      if (is_app_url(url)) return FALSE;
      if (!ask_navigation(rec, url)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// TRUE suppresses WebKit's error page and FALSE lets it appear. For a cancelled or refused load
// the page is kept in windows that have the bridge, while other windows get the default handling.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto* rec = static_cast<GtkWindowRec*>(data);
  if (!failing_uri || is_app_url(failing_uri)) return FALSE;
  // A refusal made at the response ends the load this way; it was judged already.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return bridge_label_allowed(rec->label);
  // A top-frame navigation that went ahead undecided and failed before any
  // response: judge it now, and keep the page instead of an error page.
  if (!ask_navigation(rec, failing_uri)) return TRUE;
  // The hooks allowed the address and the load simply failed, so WebKit shows its error page.
  return FALSE;
}

void run_probe(GtkWindowRec* rec, const std::string& script);

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* rec = static_cast<GtkWindowRec*>(data);
  // Commit is the moment the new document replaces the old one: the old page's listeners and
  // frames are gone. Clearing earlier would lose events for a page that is still showing if the
  // new load failed.
  if (event == WEBKIT_LOAD_COMMITTED) {
    rec->listened.clear();
    rec->foreign_frames = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(rec->view);
    // Loads finish again on every reload or navigation; probe_started limits the automatic probe
    // to one run per window record.
    if (rec->label == "main" && uri && is_app_url(uri) && !rec->probe_started && !rec->host->options.probe_script.empty())
      run_probe(rec, rec->host->options.probe_script);
  }
}

// Returning no widget makes WebKit drop the request for a new view, so a script that tries to open
// a window gets none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- the test probe ----

void on_probe_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Turns either outcome into JSON text. A script that throws gives no value and sets error, and
  // its message goes under "probeError".
  auto* impl = static_cast<GtkHost::Impl*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string text;
  if (!value) {
    json err = json::object();
    err["probeError"] = error ? error->message : "unknown failure";
    text = err.dump();
    if (error) g_error_free(error);
  } else {
    // undefined has no JSON form, so it is reported as "null", as is a value that cannot be
    // converted.
    char* j = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    text = j ? j : "null";
    g_free(j);
    g_object_unref(value);
  }
  if (impl->options.on_probe_result) impl->options.on_probe_result(text);
}

void run_probe(GtkWindowRec* rec, const std::string& script) {
  // GtkHost::run_probe comes through here too, so a probe started by hand before the first load
  // finishes takes the place of the automatic one.
  rec->probe_started = true;
  // The length -1 says the script ends at its null character. A null world name means the page's
  // own script world, so the probe sees the page's globals.
  webkit_web_view_call_async_javascript_function(rec->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_probe_done, rec->host);
}

// ---- window events ----

void send_window_event(GtkWindowRec* rec, WindowEvent event) {
  // Without an application the event is dropped.
  App app = rec->host->app();
  if (app) app.handle_window_event(event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<GtkWindowRec*>(data);
  // The event carries a pointer to this local, so a hook must write its answer before
  // handle_window_event returns. Left false, GTK goes on to destroy the window, which leads to
  // on_destroy; true keeps it open.
  bool prevent = false;
  send_window_event(rec, {.kind = WindowEventKind::CloseRequested, .label = rec->label, .prevent_close = &prevent});
  return prevent ? TRUE : FALSE;
}

// The order matters: signals are cut first, then child views are forgotten, then the hooks hear
// Destroyed while the record is still in windows. After that the record leaves the map and the
// test for the last window is made.
void on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<GtkWindowRec*>(data);
  GtkHost::Impl* impl = rec->host;
  std::string label = rec->label;
  // The view is going away with its window: no more signals from it to us.
  for (gulong id : rec->view_handlers) g_signal_handler_disconnect(rec->view, id);
  rec->view_handlers.clear();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(rec->view);
  // The message handler was connected to the manager, not the view, so its id is not in
  // view_handlers; it is found by its data pointer instead.
  g_signal_handlers_disconnect_by_data(manager, rec);
  forget_child_views(*impl, label);
  send_window_event(rec, {.kind = WindowEventKind::Destroyed, .label = label});
  // extract takes the entry out without destroying the record, so it can be freed later.
  auto node = impl->windows.extract(label);
  // The application ends with its last window.
  if (impl->windows.empty()) {
    if (App app = impl->app()) app.exit(0);
  }
  // Freed once GTK has finished destroying the widgets that point at it.
  auto* owned = node.mapped().release();
  g_idle_add(
      [](gpointer p) -> gboolean {
        delete static_cast<GtkWindowRec*>(p);
        return G_SOURCE_REMOVE;
      },
      owned);
}

// Returning FALSE lets GTK do its own focus handling as well.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<GtkWindowRec*>(data);
  send_window_event(rec, {.kind = WindowEventKind::Focused, .label = rec->label});
  return FALSE;
}

void on_scale_factor(GObject*, GParamSpec*, gpointer data) {
  auto* rec = static_cast<GtkWindowRec*>(data);
  send_window_event(rec, {.kind = WindowEventKind::ScaleFactorChanged,
                          .label = rec->label,
                          .scale_factor = static_cast<double>(gtk_widget_get_scale_factor(rec->window))});
}

// Drops: WebKit asks for the dragged data while the pointer moves, and the
// drop may come before or after the data; the paths are sent once per drop.
void emit_drop(GtkWindowRec* rec) {
  // The state is reset before the event is sent, so the next drag starts clean. A drop without any
  // file paths, such as dragged text, sends no event.
  rec->drop_pending = false;
  std::vector<std::string> paths = std::move(rec->drag_paths);
  rec->drag_paths.clear();
  rec->drag_context = nullptr;
  if (!paths.empty())
    send_window_event(rec, {.kind = WindowEventKind::DragDrop, .label = rec->label, .paths = std::move(paths)});
}

// Two orders are possible. Data during the move, then the drop: the paths wait here and
// on_drag_drop sends them. Drop first, then the data: on_drag_drop has set drop_pending, and the
// last line here sends them.
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto* rec = static_cast<GtkWindowRec*>(user);
  rec->drag_context = context;
  // Data may arrive several times in one drag; replacing the list keeps a file from being reported
  // twice.
  rec->drag_paths.clear();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // Null for an address that is not a local file, such as a dragged web link, which is then
      // skipped.
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        rec->drag_paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  if (rec->drop_pending) emit_drop(rec);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
  auto* rec = static_cast<GtkWindowRec*>(user);
  // The context must match as well, or paths left over from an earlier drag that ended without a
  // drop would be sent for this one.
  if (rec->drag_context == context && !rec->drag_paths.empty()) emit_drop(rec);
  else {
    rec->drag_paths.clear();
    rec->drop_pending = true;
  }
  return FALSE;  // WebKit handles the drop for the page as well
}

}  // namespace

// ---- Impl ----

void GtkHost::Impl::run_on_main(MainWork work) {
  // On the main thread the work runs before this returns, ahead of anything queued and even after
  // the loop has ended. Callers that need it to wait for the loop use post.
  if (main_thread.load() == std::this_thread::get_id()) {
    work();
    return;
  }
  // The test of ended and the push happen under one lock, so nothing can enter the queue after
  // run() has emptied it for the last time.
  std::unique_lock lock(queue_mutex);
  if (ended) {
    // The loop is gone: whatever the work holds is left unreleased, as the process is ending.
    new MainWork(std::move(work));
    return;
  }
  queue.push_back(std::move(work));
  // One idle source serves the whole queue: three items added before the loop wakes schedule a
  // single drain that runs all three in order. Its default priority puts it ahead of ordinary idle
  // work.
  if (!wake_scheduled) {
    wake_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, this, nullptr);
  }
}

void GtkHost::Impl::drain_queue() {
  for (;;) {
    MainWork work;
    {
      // The lock covers taking one item and not running it, so the work may itself queue more,
      // which this same drain then picks up.
      std::lock_guard lock(queue_mutex);
      if (queue.empty()) {
        // Cleared under the same lock that found the queue empty. Otherwise work added between the
        // two steps would see a wake still scheduled and wait with no source left to run it.
        wake_scheduled = false;
        return;
      }
      work = std::move(queue.front());
      queue.pop_front();
    }
    work();
  }
}

// An unknown label gives null, which GTK accepts as no parent.
GtkWindow* parent_window(GtkHost::Impl& impl, const std::string& label) {
  GtkWindowRec* rec = impl.find(label);
  return rec ? GTK_WINDOW(rec->window) : nullptr;
}

namespace {

// GLib's own messages go through our log, which never waits on standard
// error: its default writer would block the main loop on a full pipe.
GLogWriterOutput write_glib_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const char* domain = nullptr;
  // GLib marks a null-terminated string field with a negative length, so other kinds of field are
  // not read as text.
  for (gsize i = 0; i < count; ++i)
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
      domain = static_cast<const char*>(fields[i].value);
  // Applies the default writer's own filter, so debug and info messages stay out unless GLib's
  // settings ask for them. HANDLED keeps GLib from trying another writer.
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  gchar* text = g_log_writer_format_fields(level, fields, count, FALSE);
  log_raw(text ? text : "");
  g_free(text);
  if ((level & G_LOG_FLAG_FATAL) != 0) (void)flush_log();  // GLib aborts next
  return G_LOG_WRITER_HANDLED;
}

void write_glib_printerr(const gchar* text) {
  std::string_view line = text ? text : "";
  // One trailing newline is removed: "text\n" is logged as "text".
  if (line.ends_with('\n')) line.remove_suffix(1);
  log_raw(line);
}

}  // namespace

// ---- GtkHost ----

GtkHost::GtkHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the full Impl type, which the public header
// only declares.
GtkHost::~GtkHost() = default;

Result<std::unique_ptr<GtkHost>> GtkHost::create(GtkHostOptions options) {
  // GLib accepts a log writer once per process, so a second create must not set it again. It is
  // set before GTK starts, so that start-up messages reach the log too.
  static std::once_flag routed;
  std::call_once(routed, [] {
    g_log_set_writer_func(write_glib_log, nullptr, nullptr);
    g_set_printerr_handler(write_glib_printerr);
  });
  if (!gtk_init_check(nullptr, nullptr)) return fail("GTK could not open a display");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->main_thread.store(std::this_thread::get_id());
  // The schemes keep this raw pointer. It stays valid when the unique_ptr moves into the host,
  // because the Impl itself does not move.
  register_schemes(impl.get());
  return std::unique_ptr<GtkHost>(new GtkHost(std::move(impl)));
}

void GtkHost::run(std::move_only_function<void()> ready) {
  impl_->main_thread.store(std::this_thread::get_id());
  // Queued rather than called, so ready runs once the loop is turning, after any work posted
  // earlier.
  post(std::move(ready));
  gtk_main();
  // Leftover work is swapped out under the lock and destroyed outside it: a destructor that posts
  // would otherwise try to take a mutex this thread already holds.
  std::deque<MainWork> dropped;
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->ended = true;
    dropped.swap(impl_->queue);
  }
  dropped.clear();
}

// Queues even when called on the main thread, unlike run_on_main, and gives false once the loop
// has ended. The wake flag works as it does there.
bool GtkHost::post(MainWork work) {
  std::lock_guard lock(impl_->queue_mutex);
  if (impl_->ended) return false;
  impl_->queue.push_back(std::move(work));
  if (!impl_->wake_scheduled) {
    impl_->wake_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, impl_.get(), nullptr);
  }
  return true;
}

bool GtkHost::on_main_thread() const { return impl_->main_thread.load() == std::this_thread::get_id(); }

void GtkHost::quit() {
  // gtk_main_quit belongs on the loop's thread, so other threads post it. If that post fails the
  // loop has already ended and there is nothing left to stop.
  if (on_main_thread()) gtk_main_quit();
  else (void)post([] { gtk_main_quit(); });
}

Status GtkHost::create_window(const App& app, const WindowConfig& config) {
  if (impl_->find(config.label)) return fail("a window with label `" + config.label + "` already exists");
  impl_->app_core = app.core();
  auto rec = std::make_unique<GtkWindowRec>();
  rec->host = impl_.get();
  rec->label = config.label;
  // The signal handlers keep this pointer. Moving rec into the map later leaves the record at the
  // same address, but rec itself is then empty, so the code after that uses r.
  GtkWindowRec* r = rec.get();

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (bridge_label_allowed(config.label)) {
    // The key is made per window and built into its script; on_bridge_message passes it to the
    // parser to check each message. The script goes into the top frame of application pages, so
    // embedded frames are not given the key.
    rec->bridge_key = new_bridge_key();
    const std::string allow = app_origin() + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(rec->bridge_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  // Every window gets the handler, so a message from a page without a bridge is refused (and logged), not lost.
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  // Connected before the handler is registered, so that no message can arrive with nobody
  // listening.
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_bridge_message), r);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler, nullptr);

  // The manager and the context can be set only while the view is being constructed, hence
  // g_object_new with properties.
  rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                           "user-content-manager", manager, nullptr));
  g_object_unref(manager);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(rec->view);
  // Peer connections would let a document provider send data past its policy.
  webkit_settings_set_enable_webrtc(settings, FALSE);
  if (!impl_->options.probe_script.empty()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(rec->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(rec->window), config.width, config.height);
  // The page's view is the overlay's main child; child web views lie above it and place_child_view
  // gives them their position.
  rec->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(rec->overlay), GTK_WIDGET(rec->view));
  gtk_container_add(GTK_CONTAINER(rec->window), rec->overlay);
  g_signal_connect(rec->overlay, "get-child-position", G_CALLBACK(place_child_view), impl_.get());
  // The contents are shown even when the window is not, so a later show() needs to show just the
  // window.
  gtk_widget_show(rec->overlay);

  g_signal_connect(rec->window, "delete-event", G_CALLBACK(on_delete), r);
  g_signal_connect(rec->window, "destroy", G_CALLBACK(on_destroy), r);
  g_signal_connect(rec->window, "focus-in-event", G_CALLBACK(on_focus_in), r);
  g_signal_connect(rec->window, "notify::scale-factor", G_CALLBACK(on_scale_factor), r);
  // These ids let on_destroy disconnect the view's signals one by one before the record goes away.
  rec->view_handlers = {
      g_signal_connect(rec->view, "decide-policy", G_CALLBACK(on_decide_policy), r),
      g_signal_connect(rec->view, "load-changed", G_CALLBACK(on_load_changed), r),
      g_signal_connect(rec->view, "load-failed", G_CALLBACK(on_load_failed), r),
      g_signal_connect(rec->view, "create", G_CALLBACK(on_create), r),
      g_signal_connect(rec->view, "drag-data-received", G_CALLBACK(on_drag_data_received), r),
      g_signal_connect(rec->view, "drag-drop", G_CALLBACK(on_drag_drop), r),
  };

  // The record is in the map before the load starts, so the first requests and events of the page
  // can find it.
  impl_->windows.emplace(config.label, std::move(rec));
  webkit_web_view_load_uri(r->view, window_start_url(config.url).c_str());
  gtk_widget_show(GTK_WIDGET(r->view));
  if (config.visible) gtk_widget_show(r->window);
  return {};
}

void GtkHost::close_window(const std::string& label) {
  // gtk_window_close goes through delete-event, so the hooks can still prevent the closing. An
  // unknown label does nothing.
  if (GtkWindowRec* rec = impl_->find(label)) gtk_window_close(GTK_WINDOW(rec->window));
}

void GtkHost::show_window(const std::string& label) { (void)show(label); }
void GtkHost::hide_window(const std::string& label) { (void)hide(label); }
void GtkHost::focus_window(const std::string& label) { (void)focus(label); }

// Reports success even when no page listens. The script is built inside the call, so capturing the
// arguments by reference is enough.
Status GtkHost::deliver_event(const std::string& window, const std::string& event, const json& payload) {
  deliver_script(window, event, [&] { return event_script(event, payload); });
  return {};
}

Status GtkHost::deliver_event_text(const std::string& window, const std::string& event, std::string_view payload_json) {
  deliver_script(window, event, [&] { return event_script_text(event, payload_json); });
  return {};
}

// Runs the event's script, made once when a first page listens, in every page that does.
void GtkHost::deliver_script(const std::string& window, const std::string& event,
                             const std::function<std::string()>& make_script) {
  // Empty means not built yet: with no listening page the payload is never turned into a script,
  // and with several they share one text.
  std::string script;
  for (auto& [label, rec] : impl_->windows) {
    if (window != "*" && window != label) continue;
    if (!bridge_label_allowed(label) || !rec->listened.contains(event)) continue;
    // The address is checked as well as the listeners, so an event does not run in a page that is
    // not the application's.
    const char* uri = webkit_web_view_get_uri(rec->view);
    if (!uri || !is_app_url(uri)) continue;
    if (script.empty()) script = make_script();
    webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkHost::run_probe(const std::string& script) {
  // The qualified name picks the free function above; a plain run_probe here would find this
  // method instead.
  if (GtkWindowRec* rec = impl_->find("main")) ::qm::fw::run_probe(rec, script);
}

// ---- DesktopHost: windows ----

namespace {
Error no_window(const std::string& label) { return Error("no window with label `" + label + "`"); }
}  // namespace

Result<bool> GtkHost::window_visible(const std::string& label) {
  GtkWindowRec* rec = impl_->find(label);
  if (!rec) return fail(no_window(label));
  // Tells whether the window is shown in GTK's sense: a minimised or covered window still counts
  // as visible.
  return static_cast<bool>(gtk_widget_get_visible(rec->window));
}

Status GtkHost::hide(const std::string& label) {
  GtkWindowRec* rec = impl_->find(label);
  if (!rec) return fail(no_window(label));
  // The window is hidden but not destroyed: its page keeps its state, and the application does not
  // end as it would with its last window.
  gtk_widget_hide(rec->window);
  return {};
}

Status GtkHost::show(const std::string& label) {
  GtkWindowRec* rec = impl_->find(label);
  if (!rec) return fail(no_window(label));
  gtk_widget_show(rec->window);
  return {};
}

Status GtkHost::unminimize(const std::string& label) {
  GtkWindowRec* rec = impl_->find(label);
  if (!rec) return fail(no_window(label));
  gtk_window_deiconify(GTK_WINDOW(rec->window));
  return {};
}

Status GtkHost::focus(const std::string& label) {
  GtkWindowRec* rec = impl_->find(label);
  if (!rec) return fail(no_window(label));
  // Presenting also shows a hidden window and restores a minimised one; the window manager may
  // still decide about the focus.
  gtk_window_present(GTK_WINDOW(rec->window));
  return {};
}

Result<double> GtkHost::scale_factor(const std::string& label) {
  GtkWindowRec* rec = impl_->find(label);
  if (!rec) return fail(no_window(label));
  // GTK 3 reports whole numbers, so 2 becomes 2.0 and fractional scales do not appear.
  return static_cast<double>(gtk_widget_get_scale_factor(rec->window));
}

Status GtkHost::set_icon(const std::string& label, const RgbaImage& image) {
  GtkWindowRec* rec = impl_->find(label);
  if (!rec) return fail(no_window(label));
  // Four bytes per pixel: a 32 by 32 icon needs exactly 4096 bytes. Widening to size_t before
  // multiplying keeps large sizes from wrapping in 32 bits and matching a short buffer.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height * 4)
    return fail("the icon image has no pixels or the wrong size");
  // Copies the pixels, so the icon does not depend on the caller's image after this returns.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  // TRUE and 8 mean an alpha channel and eight bits per channel; rows are packed, so a width of 32
  // gives a row length of 128 bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  if (!pixbuf) return fail("the icon image could not be made into a pixbuf");
  gtk_window_set_icon(GTK_WINDOW(rec->window), pixbuf);
  // The window holds its own reference to the icon, so ours can go.
  g_object_unref(pixbuf);
  return {};
}

// ---- DesktopHost: tray ----

bool GtkHost::has_tray(const std::string& id) { return impl_->trays.contains(id); }
Status GtkHost::add_tray(TrayConfig config) { return impl_->add_tray(std::move(config)); }
void GtkHost::remove_tray(const std::string& id) { impl_->remove_tray(id); }

}  // namespace qm::fw

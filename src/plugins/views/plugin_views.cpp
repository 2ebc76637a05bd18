/*
 * Carries a tool call that opens a view from registration through the upstream request to the wait
 * for what the page reports, and serves the page's HTML on an origin derived for it. Page events
 * come in through plugin_view_event, change the view's state under its state mutex and wake the
 * waiting call. A reported context is kept both in the view and in a registry map, and the wait
 * removes the map entry when it returns that context itself. Views leave the registry when pruned
 * as idle or when their terminal ends.
 */
#include "plugins/views/plugin_views.h"

#include <deque>
#include <map>

#include "common/events/emit.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "framework/json.h"
#include "integrations/agent_recognition.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/gateway/plugin_mcp.h"
#include "plugins/views/canvas.h"
#include "plugins/views/view_policy.h"
#include "plugins/views/view_reports.h"
#include "plugins/views/view_scripts.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

using Clock = std::chrono::steady_clock;

// views and order hold the same ids, the map for lookup and the deque for age with the oldest
// first, so an id must be added to or removed from both under mutex. model_contexts is keyed by
// plug-in and terminal, so two views of one plug-in in one terminal overwrite each other's entry.
struct Registry {
  std::mutex mutex;
  std::map<std::string, ViewRef, std::less<>> views;
  std::deque<std::string> order;
  std::map<std::pair<std::string, std::string>, sorted_json> model_contexts;
};
// Allocated on first use and never deleted, so it stays valid for threads still running while
// static objects are destroyed at exit.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// A new view starts retained and pending, so it becomes idle only after a released event,
// end_view_call and the closing of its open frames. The caller holds the state mutex.
bool idle(const ViewState& s) { return !s.retained && !s.pending && s.open_count == 0; }

// Views of one plug-in in the same terminal share an origin; a view without a terminal gets its
// own from its id.
std::string view_second(const PluginView& view, std::string_view id) {
  return view.terminal ? *view.terminal : std::string(id);
}

// viewUrl must be built from the same plug-in, second part and id that serve_view checks, or the
// page would get a 404. The outcome of the emit is dropped, so a failed announcement does not stop
// the tool call.
void announce_plugin_call(const PluginGateway& gw, const std::string& id, const PluginSpec& plugin,
                          const PluginView& view, const sorted_json& arguments, const sorted_json& ui) {
  sorted_json agent = nullptr;
  if (view.agent) {
    auto name = integrations::agent_display_name(*view.agent);
    agent = {{"id", *view.agent}, {"name", name ? sorted_json(*name) : sorted_json(nullptr)}};
  }
  sorted_json payload = {{"id", id},
                         {"plugin", plugin.id},
                         {"pluginName", plugin.name},
                         {"pluginLogo", plugin.logo},
                         {"terminal", view.terminal ? sorted_json(*view.terminal) : sorted_json(nullptr)},
                         {"agent", std::move(agent)},
                         {"tool", view.tool},
                         {"arguments", arguments},
                         {"viewUrl", view_origin(gw.url, plugin.id, view_second(view, id)) + "/view/" + id},
                         {"view", ui}};
  (void)events::emit_safe_to_main(gw.app, "plugin-call", fw::json(payload));
}

void announce_plugin_call_result(const PluginGateway& gw, const std::string& id, const Result<sorted_json>& result) {
  sorted_json payload = {{"id", id}};
  if (result) payload["result"] = *result;
  else payload["error"] = result.error().message;
  (void)events::emit_safe_to_main(gw.app, "plugin-call-result", fw::json(payload));
}

HttpAnswer not_found() { return {"404 Not Found", {}, {}}; }

class ViewPaths final : public PluginViews {
 public:
  explicit ViewPaths(ViewWaitTiming timing) : timing_(timing) {}

  std::optional<sorted_json> take_model_context(const std::string& plugin_id, const std::string& terminal) override {
    return plugins::take_model_context(plugin_id, terminal);
  }

  // The view is registered and announced before the upstream request, so its page can load and
  // send events while that request still runs. A failed request skips the wait and goes back with
  // a default report.
  std::variant<ViewCall, McpOutcome> call_with_view(const EnabledPlugin& plugin, const McpCaller& caller,
                                                    const sorted_json& definition, const sorted_json& forwarded,
                                                    const sorted_json& resource, const PluginGateway& gw) override {
    auto [id, view] = create_plugin_view(plugin.plugin->id, caller.terminal, caller.agent, definition);
    sorted_json arguments = forwarded.contains("arguments") ? forwarded["arguments"] : sorted_json(nullptr);
    if (auto bound = bind_canvas_id(*view, arguments); !bound) return McpOutcome::error(-32602, bound.error().message);
    sorted_json ui = nullptr;
    if (const sorted_json* meta = object_member(resource, "_meta"))
      if (const sorted_json* u = object_member(*meta, "ui")) ui = *u;
    announce_plugin_call(gw, id, *plugin.plugin, *view, arguments, ui);
    Result<sorted_json> result = plugin.session->upstream_request("tools/call", forwarded, kForwardedCallLimit);
    // Binding can itself turn a successful result into an error, which is then announced and
    // returned like an upstream failure.
    if (result) result = bind_canvas_from_tool_result(*view, std::move(*result));
    mark_opening_call_answered(*view);
    announce_plugin_call_result(gw, id, result);
    ViewReport report;
    if (result) report = await_view_report(*view, timing_);
    end_view_call(*view);
    return ViewCall{std::move(result), std::move(report)};
  }

  sorted_json attach_view_reports(sorted_json result, const std::optional<sorted_json>& prior, const ViewReport& report,
                                  const std::string& plugin_name, bool has_output_schema) override {
    return plugins::attach_view_reports(std::move(result), prior, report, plugin_name, has_output_schema);
  }

  // The id alone is not enough: the Host header must also name the origin derived for this view.
  // An unknown id, a wrong host and a failed read get the same empty 404.
  HttpAnswer serve_view(const PluginGateway& gw, std::string_view id, std::optional<std::string_view> host) override {
    ViewRef view = find_plugin_view(id);
    if (!view) return not_found();
    if (!check_view_host(gw.url, host, view->plugin, view_second(*view, id))) return not_found();
    auto uri = view_resource_uri(view->tool);
    if (!uri) return not_found();
    std::optional<sorted_json> content;
    {
      // The first request uses up the stored resource, and the mutex keeps two requests from both
      // taking it. A moved-from optional still holds a value, hence the reset; a later reload
      // finds none and reads upstream.
      std::lock_guard lock(view->resource_mutex);
      content = std::move(view->resource);
      view->resource.reset();
    }
    const GatewayNeighbours& n = *gw.neighbours;
    if (!content) {
      auto row = n.find_catalogue_plugin(view->plugin);
      // Upstream sessions are chosen by plug-in and terminal, so a view without a terminal can be
      // served only from its stored resource.
      if (!view->terminal || !row) return not_found();
      auto read = n.upstream_session(gw, row, *view->terminal)->read_view_resource(*uri);
      if (!read) return not_found();
      content = std::move(*read);
    }
    auto row = n.find_catalogue_plugin(view->plugin);
    if (!row) return not_found();
    sorted_json ui = nullptr;
    if (const sorted_json* meta = object_member(*content, "_meta"))
      if (const sorted_json* u = object_member(*meta, "ui")) ui = *u;
    std::string html;
    if (const sorted_json* text = object_member(*content, "text"); text && text->is_string())
      html = text->get<std::string>();
    // The page is not sent without its restore step: an error there becomes a 409 with the message
    // as plain text.
    auto injected = inject_canvas_restore(*view, std::move(html));
    if (!injected)
      return {"409 Conflict", {{"Content-Type", "text/plain; charset=utf-8"}}, injected.error().message};
    std::string body = std::move(*injected);
    // This inline script and the style below work only because the response's policy allows
    // 'unsafe-inline' for both.
    body += "<script data-quillmere>";
    body += kContextMenuScript;
    body += "</script>";
    if (!row->view_css.empty()) body += "<style data-quillmere>" + row->view_css + "</style>";
    return {"200 OK",
            {{"Content-Type", "text/html; charset=utf-8"},
             {"Content-Security-Policy", view_content_security_policy(ui)},
             {"Cache-Control", "no-store"},
             {"Referrer-Policy", "no-referrer"}},
            std::move(body)};
  }

 private:
  ViewWaitTiming timing_;
};

}  // namespace

std::pair<std::string, ViewRef> create_plugin_view(const std::string& plugin,
                                                   const std::optional<std::string>& terminal,
                                                   const std::optional<std::string>& agent, const sorted_json& tool) {
  auto view = std::make_shared<PluginView>();
  view->plugin = plugin;
  view->terminal = terminal;
  view->agent = agent;
  view->tool = tool;
  std::string id = uuid_v4();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.views[id] = view;
    r.order.push_back(id);
  }
  // Runs after the registry lock is released, because pruning takes state locks first. The new
  // view is still retained and pending, so it cannot be pruned here.
  prune_plugin_views();
  return {id, view};
}

// The shared reference keeps the view alive for the caller even if it is pruned or expired right
// afterwards.
ViewRef find_plugin_view(std::string_view id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.views.find(id);
  return it == r.views.end() ? nullptr : it->second;
}

size_t plugin_view_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.views.size();
}

// Works on a copy of the list because locking a view's state while holding the registry lock would
// invert the lock order and could deadlock with apply_view_event. With 67 idle views the excess is
// 67 - 64 = 3, so the three oldest idle ones go and busy ones are passed over.
void prune_plugin_views() {
  Registry& r = registry();
  std::vector<std::pair<std::string, ViewRef>> snapshot;
  {
    std::lock_guard lock(r.mutex);
    for (const auto& id : r.order)
      if (auto it = r.views.find(id); it != r.views.end()) snapshot.emplace_back(id, it->second);
  }
  size_t idle_count = 0;
  for (auto& [id, view] : snapshot) {
    std::lock_guard lock(view->state_mutex);
    if (idle(view->state)) ++idle_count;
  }
  if (idle_count <= kMaxIdleViews) return;
  size_t excess = idle_count - kMaxIdleViews;
  for (auto& [id, view] : snapshot) {
    if (excess == 0) break;
    std::lock_guard state(view->state_mutex);
    // An event may have made the view busy since the count. Holding its state lock across the
    // erase keeps it idle until it is gone.
    if (!idle(view->state)) continue;
    std::lock_guard lock(r.mutex);
    r.views.erase(id);
    std::erase(r.order, id);
    --excess;
  }
}

std::pair<std::string, std::string> view_context_key(const PluginView& view) {
  return {view.plugin, view.terminal.value_or("")};
}

// Hands a context out once: the entry is erased under the same lock, so a later call gets nothing
// until a page reports again.
std::optional<sorted_json> take_model_context(const std::string& plugin, const std::string& terminal) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.model_contexts.find({plugin, terminal});
  if (it == r.model_contexts.end()) return std::nullopt;
  sorted_json value = std::move(it->second);
  r.model_contexts.erase(it);
  return value;
}

Status apply_view_event(PluginView& view, std::string_view event, const sorted_json& payload) {
  {
    std::lock_guard state(view.state_mutex);
    if (view.terminal_closed.load()) return fail("The source terminal has closed.");
    ViewState& s = view.state;
    if (event == "opened") {
      s.opened = true;
      s.closed = false;
      ++s.open_count;
    } else if (event == "closed") {
      // With two frames open, the first closed event only lowers the count to 1 and the second
      // sets closed. A stray event at 0 also sets closed, and the guard below keeps the unsigned
      // count from wrapping.
      if (s.open_count <= 1) s.closed = true;
      if (s.open_count > 0) --s.open_count;
    } else if (event == "retained") {
      s.retained = true;
    } else if (event == "released") {
      s.retained = false;
      s.closed = s.open_count == 0;
    } else if (event == "input") {
      s.input_delivered = true;
    } else if (event == "context") {
      // A context that comes before any input event is ignored, yet the event still succeeds and
      // wakes the waiter.
      if (s.input_delivered) {
        s.last_context = payload;
        s.last_context_at = Clock::now();
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.model_contexts[view_context_key(view)] = payload;
      }
    } else {
      return fail("Unknown view event");
    }
    view.wakeup.notify_all();
  }
  // Must follow the release of the state lock, since pruning locks this view's state too and
  // std::mutex is not recursive.
  prune_plugin_views();
  return {};
}

void expire_terminal_views(const std::string& terminal) {
  Registry& r = registry();
  std::vector<ViewRef> removed;
  auto drop_contexts = [&] {
    std::erase_if(r.model_contexts, [&](const auto& e) { return e.first.second == terminal; });
  };
  {
    std::lock_guard lock(r.mutex);
    for (auto it = r.views.begin(); it != r.views.end();) {
      // An empty optional differs from every string, so views without a terminal are left alone.
      if (it->second->terminal == terminal) {
        removed.push_back(it->second);
        std::erase(r.order, it->first);
        it = r.views.erase(it);
      } else {
        ++it;
      }
    }
    drop_contexts();
  }
  for (auto& view : removed) {
    // Set before the state lock is taken: an event that gets the lock later is refused, while one
    // already past the check finishes first.
    view->terminal_closed.store(true);
    std::lock_guard state(view->state_mutex);
    view->state.closed = true;
    view->wakeup.notify_all();
  }
  // An event that passed the terminal_closed check in time may have stored a context after the
  // first pass, so the contexts are dropped again.
  std::lock_guard lock(r.mutex);
  drop_contexts();
}

// The zero byte keeps the parts apart: "ab" with "c" hashes differently from "a" with "bc". The
// port is all that follows the last colon, so gateway_url must end with it, as in ":8123".
std::string view_origin(std::string_view gateway_url, std::string_view plugin, std::string_view second) {
  std::string material(plugin);
  material.push_back('\0');
  material.append(second);
  std::string hash = sha256_hex(material).substr(0, 32);
  size_t colon = gateway_url.rfind(':');
  std::string port = colon == std::string_view::npos ? std::string() : std::string(gateway_url.substr(colon + 1));
  return "http://p-" + hash + ".localhost:" + port;
}

bool check_view_host(std::string_view gateway_url, std::optional<std::string_view> host, std::string_view plugin,
                     std::string_view second) {
  if (!host) return false;
  std::string origin = view_origin(gateway_url, plugin, second);
  return std::string_view(origin).substr(7) == *host;
}

Result<sorted_json> plugin_view_event(std::string_view call_id, std::string_view event, const sorted_json& payload) {
  ViewRef view = find_plugin_view(call_id);
  if (!view) return fail("This view has expired");
  TRY_STATUS(apply_view_event(*view, event, payload));
  std::optional<std::string> canvas;
  {
    std::lock_guard lock(view->canvas_mutex);
    canvas = view->canvas;
  }
  bool empty = event == "context" && empty_canvas_without_checkpoint(*view);
  return sorted_json{{"canvasId", canvas ? sorted_json(*canvas) : sorted_json(nullptr)},
                     {"emptyCanvasWithoutCheckpoint", empty}};
}

// Each new context restarts the quiet period. With the default times, contexts at 3.0 s and 3.2 s
// end the wait at about 3.6 s; a view that is never opened is given up at 10 s, and an opened one
// that stays silent at 20 s. Closing ends the wait at once.
ViewReport await_view_report(PluginView& view, const ViewWaitTiming& timing) {
  std::unique_lock state(view.state_mutex);
  auto start = Clock::now();
  for (;;) {
    auto now = Clock::now();
    const ViewState& s = view.state;
    bool has_context = s.last_context.has_value();
    auto since = std::chrono::milliseconds(0);
    if (has_context && s.last_context_at)
      since = std::max(std::chrono::milliseconds(0),
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.last_context_at));
    bool quiet = has_context && since >= timing.quiet;
    if (s.opened) {
      if (quiet) break;
    } else if (quiet || now - start >= timing.unopened_limit) {
      break;
    }
    if (s.closed || now - start >= timing.opened_limit) break;
    // With a context 150 ms old the sleep is 400 - 150 = 250 ms, and min_poll stops the last
    // stretch from shrinking to near-zero waits. wait_for releases the state mutex, without which
    // no event could be applied.
    auto wait = has_context ? std::max(std::chrono::milliseconds(0), timing.quiet - since) : timing.first_poll;
    wait = std::max(wait, timing.min_poll);
    view.wakeup.wait_for(state, wait);
  }
  ViewReport report;
  report.has_view = true;
  report.model_context = view.state.last_context;
  report.opened = view.state.opened;
  // The context goes back in this report, so the registry copy is erased; otherwise
  // take_model_context would hand the same one to a later call.
  if (report.model_context) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.model_contexts.erase(view_context_key(view));
  }
  return report;
}

// pending stays set, so the view cannot be pruned while its report is awaited.
void mark_opening_call_answered(PluginView& view) {
  std::lock_guard state(view.state_mutex);
  view.state.calling = false;
}

void end_view_call(PluginView& view) {
  {
    std::lock_guard state(view.state_mutex);
    view.state.calling = false;
    view.state.pending = false;
  }
  prune_plugin_views();
}

std::shared_ptr<PluginViews> make_plugin_views(ViewWaitTiming timing) { return std::make_shared<ViewPaths>(timing); }

}  // namespace qm::plugins

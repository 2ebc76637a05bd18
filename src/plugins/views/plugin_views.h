#pragma once
// Plug-in views: the process-wide registry of views opened by tool calls, the
// events the page reports about their frames, the model contexts they hand
// back to the agent, their origins, and the wait of the opening call for the
// view's report. Lock order: a view's state lock before the registry lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "plugins/gateway/mcp_types.h"
#include "plugins/gateway/neighbours.h"

namespace qm::plugins {

struct ViewState {
  std::optional<fw::sorted_json> last_context;
  std::optional<std::chrono::steady_clock::time_point> last_context_at;
  unsigned open_count = 0;
  bool opened = false;
  bool input_delivered = false;
  bool closed = false;
  bool retained = true;
  bool pending = true;   // the MCP request that opened the view has not finished
  bool calling = true;   // the plug-in's tools/call of that request has not returned
};

struct PluginView {
  std::optional<std::string> terminal;
  fw::sorted_json tool;
  std::string plugin;
  std::optional<std::string> agent;

  std::mutex canvas_mutex;
  std::optional<std::string> canvas;
  std::mutex resource_mutex;
  std::optional<fw::sorted_json> resource;
  std::mutex state_mutex;
  ViewState state;
  std::condition_variable wakeup;
  std::atomic<bool> terminal_closed{false};
};
using ViewRef = std::shared_ptr<PluginView>;

inline constexpr size_t kMaxIdleViews = 64;

std::pair<std::string, ViewRef> create_plugin_view(const std::string& plugin,
                                                   const std::optional<std::string>& terminal,
                                                   const std::optional<std::string>& agent,
                                                   const fw::sorted_json& tool);
ViewRef find_plugin_view(std::string_view id);
void prune_plugin_views();
Status apply_view_event(PluginView& view, std::string_view event, const fw::sorted_json& payload);
std::pair<std::string, std::string> view_context_key(const PluginView& view);
std::optional<fw::sorted_json> take_model_context(const std::string& plugin, const std::string& terminal);
void expire_terminal_views(const std::string& terminal);
// How many views the registry holds (tests).
size_t plugin_view_count();

std::string view_origin(std::string_view gateway_url, std::string_view plugin, std::string_view second);
bool check_view_host(std::string_view gateway_url, std::optional<std::string_view> host, std::string_view plugin,
                     std::string_view second);

// The body of `plugin_view_event`: {"canvasId", "emptyCanvasWithoutCheckpoint"}.
Result<fw::sorted_json> plugin_view_event(std::string_view call_id, std::string_view event,
                                          const fw::sorted_json& payload);

// The waits of an opening call for its view's report.
struct ViewWaitTiming {
  std::chrono::milliseconds unopened_limit{10000};
  std::chrono::milliseconds opened_limit{20000};
  std::chrono::milliseconds quiet{400};
  std::chrono::milliseconds first_poll{250};
  std::chrono::milliseconds min_poll{20};
};
ViewReport await_view_report(PluginView& view, const ViewWaitTiming& timing);
void mark_opening_call_answered(PluginView& view);
void end_view_call(PluginView& view);

// The view side of the gateway: the view-call branch of tools/call, the
// shaping of results and the "/view/<id>" route.
std::shared_ptr<PluginViews> make_plugin_views(ViewWaitTiming timing = {});

}  // namespace qm::plugins

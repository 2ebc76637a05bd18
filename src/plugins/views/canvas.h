#pragma once
// Canvas checkpoints of the canvas plug-in ("tldraw"): each canvas view is
// bound to one canvas id; a checkpoint the plug-in acknowledged is kept in
// memory per terminal and canvas, and written back into the view's page when
// the gateway serves it again. Other views pass through unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "plugins/gateway/mcp_types.h"
#include "plugins/views/plugin_views.h"

namespace qm::plugins {

inline constexpr const char* kCanvasPlugin = "tldraw";
inline constexpr uint64_t kCheckpointLimit = 16777216;
inline constexpr uint64_t kCheckpointStoreLimit = 134217728;

struct CanvasCheckpoint {
  std::string terminal;
  std::string canvas;
  fw::sorted_json snapshot;
  uint64_t size = 0;
};

bool is_canvas_view(const PluginView& view);
Status bind_canvas_id(PluginView& view, const fw::sorted_json& value);
Result<fw::sorted_json> bind_canvas_from_tool_result(PluginView& view, fw::sorted_json result);
Result<std::optional<CanvasCheckpoint>> prepare_checkpoint(PluginView& view, const fw::sorted_json& arguments);
Result<fw::sorted_json> parse_checkpoint_records(const fw::sorted_json& arguments, uint64_t& size,
                                                 const std::string& name, bool required);
Status store_checkpoint(PluginView& view, CanvasCheckpoint checkpoint);
std::optional<std::pair<std::string, std::string>> canvas_key(PluginView& view);
std::optional<fw::sorted_json> checkpoint_for_view(PluginView& view);
bool view_reports_empty_canvas(PluginView& view);
bool empty_canvas_without_checkpoint(PluginView& view);
Status check_canvas_reload(PluginView& view);
Result<std::string> inject_canvas_restore(PluginView& view, std::string html);
void forget_terminal_checkpoints(const std::string& terminal);
// The counted bytes of every stored checkpoint (tests).
uint64_t checkpoint_store_total();

}  // namespace qm::plugins

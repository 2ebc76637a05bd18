/*
 * Keeps the latest saved snapshot of each canvas in process memory, by terminal and canvas id, and
 * puts it back into the view's HTML on reload. To save, prepare_checkpoint validates and measures
 * the arguments without changing anything, then store_checkpoint binds the view to the canvas and
 * applies the memory limit. To reload, check_canvas_reload decides whether work would be lost and
 * inject_canvas_restore appends the snapshot to the page. The store's mutex and the view's
 * canvas_mutex are not held together.
 */
#include "plugins/views/canvas.h"

#include <map>
#include <mutex>

#include "core/base64.h"
#include "core/strict_json.h"
#include "framework/json_fwd.h"
#include "plugins/gateway/gateway_routes.h"
#include "plugins/views/view_scripts.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

struct Store {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, CanvasCheckpoint> entries;
  // The sum of the sizes of all entries, guarded by the mutex like the map. Code that changes
  // entries must update it too, since the store limit is checked against it.
  uint64_t total = 0;
};
Store& store() {
  // Allocated once and not destroyed, so threads still running while the process exits can use it.
  static auto* s = new Store;
  return *s;
}

// Stops at the maximum instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX. A wrapped sum
// would be small and pass the size limits.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::optional<std::string> non_empty_text(const sorted_json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts an empty string, unlike non_empty_text.
bool has_text(const sorted_json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string();
}

bool object_when_present(const sorted_json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() || it->is_object();
}

bool record_ok(const sorted_json& record, const std::string& name) {
  if (!record.is_object()) return false;
  if (name == "shapesJson") return has_text(record, "id") && has_text(record, "type");
  if (name == "assetsJson") return has_text(record, "id");
  // Any name other than the two above is held to the rules for bindings. Here props and meta may
  // be absent, but must be objects when present.
  return has_text(record, "type") && has_text(record, "fromId") && has_text(record, "toId") &&
         object_when_present(record, "props") && object_when_present(record, "meta");
}

constexpr std::string_view kBootstrapMarker = "window.__TLDRAW_BOOTSTRAP__=JSON.parse(atob(\"";

}  // namespace

bool is_canvas_view(const PluginView& view) { return view.plugin == kCanvasPlugin; }

// The first id seen binds the view, the same id again changes nothing, and a different one fails.
// Other views and values without a canvasId succeed without binding.
Status bind_canvas_id(PluginView& view, const sorted_json& value) {
  if (!is_canvas_view(view)) return {};
  auto id = non_empty_text(value, "canvasId");
  if (!id) return {};
  std::lock_guard lock(view.canvas_mutex);
  if (view.canvas && *view.canvas != *id) return fail("The tldraw response belongs to a different canvas.");
  view.canvas = *id;
  return {};
}

// The result comes back unchanged; only when it names a different canvas does the failure take its
// place.
Result<sorted_json> bind_canvas_from_tool_result(PluginView& view, sorted_json result) {
  sorted_json structured = nullptr;
  if (result.is_object())
    if (auto it = result.find("structuredContent"); it != result.end()) structured = *it;
  TRY_STATUS(bind_canvas_id(view, structured));
  return result;
}

// size is a running total over the calls of one checkpoint, counted in bytes of raw text. With ids
// of 10 bytes together, 100 bytes of shapes and both optional lists left out, it ends at 10 + 100
// + 2 + 2 = 114, as an absent list counts as "[]".
Result<sorted_json> parse_checkpoint_records(const sorted_json& arguments, uint64_t& size, const std::string& name,
                                             bool required) {
  std::string text = "[]";
  const sorted_json* value = nullptr;
  if (arguments.is_object())
    if (auto it = arguments.find(name); it != arguments.end()) value = &*it;
  if (value) {
    if (!value->is_string()) return fail("Invalid " + name + " checkpoint payload.");
    text = value->get<std::string>();
  } else if (required) {
    return fail("Invalid " + name + " checkpoint payload.");
  }
  size = saturating_add(size, text.size());
  // Checked before parsing, so a text that exceeds the limit is not parsed at all.
  if (size > kCheckpointLimit) return fail("The canvas checkpoint is too large to restore safely.");
  auto parsed = parse_json_strict<sorted_json>(text, {.max_depth = kMaxBodyDepth});
  if (!parsed) return fail("Invalid " + name + " checkpoint JSON.");
  if (!parsed->is_array()) return fail("Checkpoint records must be arrays.");
  for (const auto& record : *parsed)
    if (!record_ok(record, name)) return fail("Invalid records in " + name + ".");
  return std::move(*parsed);
}

Result<std::optional<CanvasCheckpoint>> prepare_checkpoint(PluginView& view, const sorted_json& arguments) {
  std::optional<std::string> bound;
  {
    // The lock covers only this copy. The binding may change before the checkpoint is stored,
    // which is why store_checkpoint checks the id again.
    std::lock_guard lock(view.canvas_mutex);
    bound = view.canvas;
  }
  auto asked = non_empty_text(arguments, "canvasId");
  if (asked && bound && *asked != *bound) return fail("This view cannot save another canvas.");
  std::optional<std::string> canvas = asked ? asked : bound;
  // An empty optional is a success meaning that no canvas is known and there is nothing to store.
  if (!canvas) return std::optional<CanvasCheckpoint>();
  if (!view.terminal) return fail("A canvas requires a source terminal.");
  auto checkpoint_id = non_empty_text(arguments, "checkpointId");
  if (!checkpoint_id) return fail("Missing checkpoint ID.");
  if (canvas->size() > 1024 || checkpoint_id->size() > 1024) return fail("Canvas/checkpoint identifiers are too long.");
  uint64_t size = canvas->size() + checkpoint_id->size();
  auto shapes = TRY(parse_checkpoint_records(arguments, size, "shapesJson", true));
  auto assets = TRY(parse_checkpoint_records(arguments, size, "assetsJson", false));
  auto bindings = TRY(parse_checkpoint_records(arguments, size, "bindingsJson", false));
  CanvasCheckpoint checkpoint;
  checkpoint.terminal = *view.terminal;
  checkpoint.canvas = *canvas;
  checkpoint.size = size;
  checkpoint.snapshot = {{"canvasId", *canvas},
                         {"checkpointId", *checkpoint_id},
                         {"shapes", std::move(shapes)},
                         {"assets", std::move(assets)},
                         {"bindings", std::move(bindings)}};
  return std::optional<CanvasCheckpoint>(std::move(checkpoint));
}

Status store_checkpoint(PluginView& view, CanvasCheckpoint checkpoint) {
  // The snapshot carries canvasId, so it can serve as the value to bind from. The binding remains
  // even if storing fails below.
  TRY_STATUS(bind_canvas_id(view, checkpoint.snapshot));
  Store& s = store();
  std::lock_guard lock(s.mutex);
  // Read under the store's mutex, which forget_terminal_checkpoints also takes. Provided the flag
  // is set before that call, no checkpoint can be added for a terminal after its entries were
  // removed.
  if (view.terminal_closed.load()) return fail("The source terminal has closed.");
  auto key = std::make_pair(checkpoint.terminal, checkpoint.canvas);
  uint64_t old = 0;
  if (auto it = s.entries.find(key); it != s.entries.end()) old = it->second.size;
  // Replacing an entry counts only the difference: a total of 100 with an old size of 30 and a new
  // one of 50 gives 120. The minimum keeps the subtraction from going below zero. Over the limit,
  // the old entry and total stay as they were.
  uint64_t total = saturating_add(s.total - std::min(old, s.total), checkpoint.size);
  if (total > kCheckpointStoreLimit)
    return fail("Canvas recovery memory is full. Close an unused source terminal and retry saving.");
  s.total = total;
  s.entries[key] = std::move(checkpoint);
  return {};
}

std::optional<std::pair<std::string, std::string>> canvas_key(PluginView& view) {
  if (!view.terminal) return std::nullopt;
  std::lock_guard lock(view.canvas_mutex);
  if (!view.canvas) return std::nullopt;
  return std::make_pair(*view.terminal, *view.canvas);
}

std::optional<sorted_json> checkpoint_for_view(PluginView& view) {
  auto key = canvas_key(view);
  if (!key) return std::nullopt;
  Store& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(*key);
  if (it == s.entries.end()) return std::nullopt;
  return it->second.snapshot;
}

// True only when the last context explicitly lists shapes as an empty array. Missing or malformed
// context means unknown, not empty.
bool view_reports_empty_canvas(PluginView& view) {
  std::lock_guard lock(view.state_mutex);
  const auto& context = view.state.last_context;
  if (!context || !context->is_object()) return false;
  auto structured = context->find("structuredContent");
  if (structured == context->end() || !structured->is_object()) return false;
  auto shapes = structured->find("shapes");
  return shapes != structured->end() && shapes->is_array() && shapes->empty();
}

bool empty_canvas_without_checkpoint(PluginView& view) {
  if (!is_canvas_view(view) || !view_reports_empty_canvas(view)) return false;
  auto key = canvas_key(view);
  // Without a terminal or a bound canvas there is no key under which a checkpoint could exist.
  if (!key) return true;
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return !s.entries.contains(*key);
}

Status check_canvas_reload(PluginView& view) {
  if (!is_canvas_view(view)) return {};
  // A reload may go ahead when there is a snapshot to restore or when the view reported nothing
  // that could be lost.
  if (checkpoint_for_view(view) || empty_canvas_without_checkpoint(view)) return {};
  return fail("No acknowledged canvas checkpoint is available. Keep this view open and retry after saving.");
}

Result<std::string> inject_canvas_restore(PluginView& view, std::string html) {
  if (!is_canvas_view(view)) return html;
  auto snapshot = checkpoint_for_view(view);
  if (!snapshot) return html;
  size_t start = html.find(kBootstrapMarker);
  if (start == std::string::npos)
    return fail("The deployed tldraw bootstrap contract changed; recovery is unavailable.");
  // The marker ends with the opening quote of the atob argument, so the payload starts right after
  // it and runs to the next quote, a character base64 does not contain.
  start += kBootstrapMarker.size();
  size_t end = html.find('"', start);
  if (end == std::string::npos)
    return fail("The deployed tldraw bootstrap contract changed; recovery is unavailable.");
  auto decoded = base64_decode(std::string_view(html).substr(start, end - start));
  if (!decoded) return fail("Invalid tldraw bootstrap encoding.");
  auto bootstrap = parse_json_strict<sorted_json>(*decoded, {.max_depth = kMaxBodyDepth});
  if (!bootstrap) return fail("Invalid tldraw bootstrap JSON.");
  bool session_ok = non_empty_text(*bootstrap, "sessionId").has_value();
  bool canvas_ok = true;
  // A bootstrap without a canvasId is accepted; one that names a canvas must name that of the
  // snapshot.
  if (bootstrap->is_object())
    if (auto it = bootstrap->find("canvasId"); it != bootstrap->end()) canvas_ok = *it == (*snapshot)["canvasId"];
  if (!session_ok || !canvas_ok)
    return fail("The refreshed tldraw resource belongs to another canvas; the current view has been kept.");
  // Base64 keeps quotes and angle brackets in the snapshot from ending the attribute or the tag.
  html += "<script data-quillmere-canvas=\"" + base64_encode(dump_wire(*snapshot)) + "\">" + kCanvasRestoreScript +
          "</script>";
  return html;
}

void forget_terminal_checkpoints(const std::string& terminal) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  std::erase_if(s.entries, [&](const auto& e) { return e.first.first == terminal; });
  // The total is counted anew from the remaining entries, so it matches the map whatever was
  // removed.
  s.total = 0;
  for (const auto& [key, checkpoint] : s.entries) s.total = saturating_add(s.total, checkpoint.size);
}

uint64_t checkpoint_store_total() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return s.total;
}

}  // namespace qm::plugins

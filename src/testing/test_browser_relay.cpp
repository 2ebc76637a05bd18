/*
 * Turns the JSON text of one browser event into a record, checks it, and carries it to the page in
 * batches. Reading covers only JSON types and integer ranges, so length limits and allowed words
 * hold only once one of the two validity checks has passed. Queueing works under the queue's own
 * mutex, and emitting happens on the main thread from a list swapped out of the queue. The
 * flush_pending flag links the two: while it is set, a posted flush will pick up whatever is
 * appended.
 */
#include "testing/test_browser_relay.h"

#include <limits>
#include <vector>

#include "core/strict_json.h"
#include "framework/json.h"

namespace qm::testing {
namespace {

using fw::json;

// The relay's JSON bodies are flat; a deep nesting gains nothing.
constexpr size_t kMaxEventDepth = 64;

Status wrong_field(std::string_view key) { return fail("invalid field `" + std::string(key) + "`"); }

// A missing key and a JSON null are treated alike: an error when required, otherwise success with
// `out` untouched. After a successful required read, `out` therefore holds a value and can be
// dereferenced.
Status read_event_text(const json& obj, std::string_view key, bool required, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return fail("missing field `" + std::string(key) + "`");
    return {};
  }
  if (!it->is_string()) return wrong_field(key);
  out = it->get<std::string>();
  return {};
}

template <class T>
Status read_event_unsigned(const json& obj, std::string_view key, bool required, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return fail("missing field `" + std::string(key) + "`");
    return {};
  }
  // Integers only: a number the parser holds as floating point is refused even when it is whole.
  if (!it->is_number_integer()) return wrong_field(key);
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    // T sets the ceiling. A width of 4294967296 is refused for uint32_t, where a bare cast would
    // wrap it to 0.
    if (v > std::numeric_limits<T>::max()) return wrong_field(key);
    out = static_cast<T>(v);
    return {};
  }
  auto v = it->get<int64_t>();
  // The sign is tested before the cast, because -1 would become 18446744073709551615 and pass the
  // range test when T is uint64_t.
  if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) return wrong_field(key);
  out = static_cast<T>(v);
  return {};
}

// Sizes are in bytes, not characters, and an absent value fails, so callers may dereference after
// a true result.
bool bytes_between(const std::optional<std::string>& s, size_t lo, size_t hi) {
  return s && s->size() >= lo && s->size() <= hi;
}
bool absent_or_at_most(const std::optional<std::string>& s, size_t hi) { return !s || s->size() <= hi; }

// Tests the alphabet only, so "a=b" passes. Padding and length are settled later, when the relay
// decodes the text and compares it with its re-encoding.
bool is_base64_text(const std::string& s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

template <class T>
json or_null_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

Result<BrowserEvent> read_browser_event(std::string_view text) {
  auto parsed = parse_json_strict<json>(text, {.max_depth = kMaxEventDepth});
  if (!parsed) return fail(parsed.error().message);
  const json& obj = *parsed;
  if (!obj.is_object()) return fail("the event is not an object");
  BrowserEvent e;
  std::optional<std::string> type, page_id;
  std::optional<uint64_t> timestamp;
  // The first failing read ends the function. The three required reads come first, which is what
  // makes the dereferences below them valid.
  TRY_STATUS(read_event_text(obj, "type", true, type));
  TRY_STATUS(read_event_text(obj, "pageId", true, page_id));
  TRY_STATUS(read_event_unsigned(obj, "timestamp", true, timestamp));
  e.type = std::move(*type);
  e.page_id = std::move(*page_id);
  e.timestamp = *timestamp;
  TRY_STATUS(read_event_text(obj, "image", false, e.image));
  TRY_STATUS(read_event_text(obj, "imageId", false, e.image_id));
  TRY_STATUS(read_event_text(obj, "url", false, e.url));
  TRY_STATUS(read_event_text(obj, "title", false, e.title));
  TRY_STATUS(read_event_text(obj, "testName", false, e.test_name));
  TRY_STATUS(read_event_unsigned(obj, "width", false, e.width));
  TRY_STATUS(read_event_unsigned(obj, "height", false, e.height));
  TRY_STATUS(read_event_text(obj, "browserName", false, e.browser_name));
  TRY_STATUS(read_event_text(obj, "projectName", false, e.project_name));
  TRY_STATUS(read_event_text(obj, "activityId", false, e.activity_id));
  TRY_STATUS(read_event_unsigned(obj, "startedAt", false, e.started_at));
  TRY_STATUS(read_event_text(obj, "label", false, e.label));
  TRY_STATUS(read_event_text(obj, "status", false, e.status));
  return e;
}

json browser_event_json(const BrowserEvent& e) {
  json out = json::object();
  out["type"] = e.type;
  out["pageId"] = e.page_id;
  out["timestamp"] = e.timestamp;
  // The relay swaps a cached frame's image for its id before queueing, so such a frame goes out
  // with "image" null and "imageId" set.
  out["image"] = or_null_json(e.image);
  if (e.image_id) out["imageId"] = *e.image_id;
  out["url"] = or_null_json(e.url);
  out["title"] = or_null_json(e.title);
  out["testName"] = or_null_json(e.test_name);
  out["width"] = or_null_json(e.width);
  out["height"] = or_null_json(e.height);
  if (e.browser_name) out["browserName"] = *e.browser_name;
  if (e.project_name) out["projectName"] = *e.project_name;
  out["activityId"] = or_null_json(e.activity_id);
  out["startedAt"] = or_null_json(e.started_at);
  out["label"] = or_null_json(e.label);
  out["status"] = or_null_json(e.status);
  return out;
}

// Also used alone for frames whose picture arrives as raw bytes, so it ignores type, image and
// image_id; the caller must check those.
bool has_valid_frame_fields(const BrowserEvent& e) {
  if (e.page_id.empty() || e.page_id.size() > 128) return false;
  if (!e.width || !e.height || *e.width < 1 || *e.width > 16384 || *e.height < 1 || *e.height > 16384) return false;
  if (e.browser_name && *e.browser_name != "chromium" && *e.browser_name != "firefox" && *e.browser_name != "webkit")
    return false;
  return absent_or_at_most(e.project_name, 512) && absent_or_at_most(e.url, 8192) &&
         absent_or_at_most(e.title, 8192) && absent_or_at_most(e.test_name, 8192);
}

bool is_valid_browser_event(const BrowserEvent& e) {
  // A posted image id is refused, because the relay assigns that id itself after caching the
  // picture.
  if (e.page_id.empty() || e.page_id.size() > 128 || e.image_id) return false;
  if (e.type == "frame")
    return bytes_between(e.image, 1, 1800000) && is_base64_text(*e.image) && has_valid_frame_fields(e);
  if (e.type == "closed") return !e.image;
  if (e.type == "activity") {
    if (!bytes_between(e.activity_id, 1, 128)) return false;
    // An activity may start at the very moment of its event, but not after it.
    if (!e.started_at || *e.started_at > e.timestamp) return false;
    if (!bytes_between(e.label, 1, 512)) return false;
    if (!e.status || (*e.status != "running" && *e.status != "completed" && *e.status != "failed" &&
                      *e.status != "interrupted"))
      return false;
    return !e.image && absent_or_at_most(e.test_name, 8192);
  }
  // Unknown types are refused, so a new event type needs its own branch above.
  return false;
}

std::string browser_event_name(std::string_view session_id) { return "test-browser-" + std::string(session_id); }

namespace {
void flush_browser_events(const fw::App& app, const std::string& event_name,
                          const std::shared_ptr<BrowserEventQueue>& queue) {
  std::deque<BrowserEvent> taken;
  {
    std::lock_guard lock(queue->mutex);
    // Cleared in the same locked section as the swap, so an event appended afterwards posts its
    // own flush. Clearing it after the emissions would strand events that arrived in between.
    queue->flush_pending = false;
    taken.swap(queue->events);
  }
  for (const auto& e : taken) (void)app.emit(event_name, browser_event_json(e));  // one failure skips one event
}
}  // namespace

void queue_browser_event(const std::shared_ptr<BrowserEventQueue>& queue, const fw::App& app,
                         const std::string& session_id, BrowserEvent event) {
  {
    std::lock_guard lock(queue->mutex);
    auto& q = queue->events;
    if (event.type == "frame") {
      for (const auto& e : q)
        if (e.type == "closed" && e.page_id == event.page_id) return;  // a closed page shows no later frame
      // Only waiting frames of this page go; other pages keep theirs. The new frame joins the
      // back, so it does not inherit the old one's place.
      std::erase_if(q, [&](const BrowserEvent& e) { return e.type == "frame" && e.page_id == event.page_id; });
    }
    // Trimming follows the append: with 24 events waiting, the 25th pushes out the oldest,
    // whatever its type.
    q.push_back(std::move(event));
    while (q.size() > kMaxQueuedBrowserEvents) q.pop_front();
    if (queue->flush_pending) return;
    queue->flush_pending = true;
  }
  // Posted after the lock is released, since the flush takes the same mutex. The callback holds
  // its own share of the queue, so the queue outlives a session that is forgotten meanwhile.
  auto posted = app.run_on_main_thread(
      [app, name = browser_event_name(session_id), queue] { flush_browser_events(app, name, queue); });
  // No flush will come, so the waiting events are dropped, and the cleared flag lets the next
  // event try to post again.
  if (!posted) {
    std::lock_guard lock(queue->mutex);
    queue->flush_pending = false;
    queue->events.clear();
  }
}

}  // namespace qm::testing

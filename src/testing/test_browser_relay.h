#pragma once
// Browser observation events: the record the observer scripts post, its
// strict reading, the relay's checks, the writing the page receives, and each
// session's queue that coalesces frames and hands batches to the main thread,
// which emits them as "test-browser-<session id>" to every page.
//
// Lock: each queue has its own, held only to append, trim and mark; never
// across the hand-over to the main thread or an emission.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/app.h"
#include "framework/json_fwd.h"

namespace qm::testing {

struct BrowserEvent {
  std::string type;
  std::string page_id;
  uint64_t timestamp = 0;
  std::optional<std::string> image;
  std::optional<std::string> image_id;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> test_name;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<std::string> browser_name;
  std::optional<std::string> project_name;
  std::optional<std::string> activity_id;
  std::optional<uint64_t> started_at;
  std::optional<std::string> label;
  std::optional<std::string> status;
};

// Reads one event from JSON text: an object (unknown keys ignored); a repeated
// key, a missing required key or a value of the wrong type refuses the text.
// JSON null counts as absent for the optional keys.
Result<BrowserEvent> read_browser_event(std::string_view text);

// The page's payload: compact JSON in the fixed key order; "imageId",
// "browserName" and "projectName" left out when absent, other absent keys null.
fw::json browser_event_json(const BrowserEvent& event);

// The checks of an event that arrived as JSON, and of a frame's fields alone.
bool is_valid_browser_event(const BrowserEvent& event);
bool has_valid_frame_fields(const BrowserEvent& event);

inline constexpr size_t kMaxQueuedBrowserEvents = 24;

struct BrowserEventQueue {
  std::mutex mutex;
  std::deque<BrowserEvent> events;  // oldest first
  bool flush_pending = false;
};

std::string browser_event_name(std::string_view session_id);

// Appends (a frame replaces its page's waiting frame; a page already closed
// in the queue shows no later frame), trims to 24, and hands one flush per
// batch to the main thread.
void queue_browser_event(const std::shared_ptr<BrowserEventQueue>& queue, const fw::App& app,
                         const std::string& session_id, BrowserEvent event);

}  // namespace qm::testing

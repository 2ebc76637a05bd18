#pragma once
// The process-wide frame cache behind the "test-frame" scheme: the JPEG
// frames of observed browser pages, one live entry per (session, page), the
// newest kept. Bounded by count and bytes; the oldest entries leave first.
// The bytes of an entry are shared and never change, so a reader keeps them
// alive after the entry is gone.
//
// Lock: one cache lock, held for one store (with its eviction), one lookup or
// one snapshot; nothing else is locked while it is held.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.h"

namespace qm::testing {

inline constexpr size_t kMaxFrameEntries = 128;
inline constexpr size_t kMaxFrameCacheBytes = 33554432;
inline constexpr size_t kMaxFrameBytes = 1350000;

using FrameBytes = std::shared_ptr<const std::string>;

// 2 to 1,350,000 bytes, starting FF D8 and ending FF D9.
bool is_accepted_jpeg(const std::string& jpeg);

// The entry's image id, or nothing when the JPEG is refused.
std::optional<std::string> cache_frame(const std::string& session_id, const std::string& page_key, std::string jpeg);
// A new entry with the same bytes under a new page key; nothing when no entry has that id.
std::optional<std::string> snapshot_frame(const std::string& image_id);
// The bytes of the entry with exactly this id.
FrameBytes find_frame(const std::string& image_id);

// What the cache holds, oldest first (tests).
struct FrameCacheStats {
  size_t entries = 0;
  size_t bytes = 0;
};
FrameCacheStats frame_cache_stats();

// Answers one "test-frame" request: 200 with the frame, else 404; both with
// Content-Type image/jpeg, Cache-Control no-store and X-Content-Type-Options nosniff.
fw::SchemeResponse serve_test_frame(const fw::SchemeRequest& request);

// The scheme's handler: serves on the blocking pool and answers through the responder.
void handle_test_frame_scheme(const fw::App& app, fw::SchemeRequest request, fw::SchemeResponder responder);

}  // namespace qm::testing

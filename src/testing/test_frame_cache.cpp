/*
 * Keeps recent JPEG pictures in memory and answers scheme requests for them by id. A new picture
 * for the same session and page replaces the bytes but keeps the id, while a snapshot gets an
 * entry of its own that later frames do not replace. Count and byte limits evict from the oldest
 * end. One mutex guards the entries, and the picture bytes are shared and immutable, so readers
 * can use them after releasing it.
 */
#include "testing/test_frame_cache.h"

#include <deque>
#include <mutex>

#include "core/runtime.h"
#include "core/uuid.h"

namespace qm::testing {
namespace {

// Session and page key together identify an entry for storing, and image_id identifies it for
// reading. Evicting an entry drops only the cache's share of the bytes.
struct FrameEntry {
  std::string image_id;
  std::string session_id;
  std::string page_key;
  FrameBytes jpeg;
};

struct FrameCache {
  std::mutex mutex;
  std::deque<FrameEntry> entries;  // oldest first
  // Sum of the entries' picture sizes, to be adjusted with each insert and erase. Shared bytes
  // count once per entry: a 500,000-byte frame and its snapshot add 1,000,000.
  size_t total = 0;
};

// Guards only the cache pointer and is released before the cache's own mutex is taken, so the two
// never nest.
std::mutex creation_mutex;

// Created on first store; never destroyed (relay workers and scheme requests
// may still use it while the process ends).
FrameCache*& cache_slot() {
  static FrameCache* cache = nullptr;
  return cache;
}

// Lets readers look without creating a cache; null means no store has been attempted yet.
FrameCache* existing_cache() {
  std::lock_guard lock(creation_mutex);
  return cache_slot();
}

FrameCache& frame_cache() {
  std::lock_guard lock(creation_mutex);
  if (!cache_slot()) cache_slot() = new FrameCache();
  return *cache_slot();
}

// Cache lock held.
std::optional<std::string> store_frame(FrameCache& c, const std::string& session_id, const std::string& page_key,
                                       FrameBytes jpeg) {
  // Checked before anything changes, so a refused picture leaves the page's previous one in place.
  if (!is_accepted_jpeg(*jpeg)) return std::nullopt;
  std::string image_id;
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (it->session_id == session_id && it->page_key == page_key) {
      image_id = std::move(it->image_id);
      c.total -= it->jpeg->size();
      c.entries.erase(it);
      // Each store removes its predecessor, so there is at most one match, and the erase has
      // invalidated the iterator.
      break;
    }
  }
  if (image_id.empty()) image_id = uuid_v4();
  c.total += jpeg->size();
  // Goes to the back, so a page that keeps sending frames stays among the newest and idle pages
  // are evicted first.
  c.entries.push_back({.image_id = image_id, .session_id = session_id, .page_key = page_key, .jpeg = std::move(jpeg)});
  while (c.entries.size() > kMaxFrameEntries || c.total > kMaxFrameCacheBytes) {
    c.total -= c.entries.front().jpeg->size();
    c.entries.pop_front();
  }
  return image_id;
}

// The pointer is good only under the cache lock and until the next store, which may erase the
// entry.
const FrameEntry* find_entry(const FrameCache& c, const std::string& image_id) {
  for (const auto& e : c.entries)
    if (e.image_id == image_id) return &e;
  return nullptr;
}

// An id can receive new bytes with the next frame, so a stored response could show an old picture;
// hence no-store.
fw::SchemeResponse frame_response(int status, std::string body) {
  return {.status = status,
          .headers = {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}},
          .body = std::move(body)};
}

// The path of a URI without scheme, authority, query or fragment ("/" when empty).
std::string frame_uri_path(const std::string& uri) {
  std::string_view rest = uri;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    rest.remove_prefix(colon + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      auto end = rest.find_first_of("/?#");
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? "/" : std::string(rest);
}

}  // namespace

// Looks only at the size and the markers at both ends, without decoding; the shortest accepted
// form is FF D8 FF D9.
bool is_accepted_jpeg(const std::string& jpeg) {
  if (jpeg.size() < 2 || jpeg.size() > kMaxFrameBytes) return false;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  if (byte(0) != 0xFF || byte(1) != 0xD8) return false;
  return jpeg.size() >= 4 && byte(jpeg.size() - 2) == 0xFF && byte(jpeg.size() - 1) == 0xD9;
}

std::optional<std::string> cache_frame(const std::string& session_id, const std::string& page_key, std::string jpeg) {
  auto bytes = std::make_shared<const std::string>(std::move(jpeg));
  FrameCache& c = frame_cache();
  std::lock_guard lock(c.mutex);
  return store_frame(c, session_id, page_key, std::move(bytes));
}

std::optional<std::string> snapshot_frame(const std::string& image_id) {
  FrameCache* c = existing_cache();
  if (!c) return std::nullopt;
  std::lock_guard lock(c->mutex);
  const FrameEntry* entry = find_entry(*c, image_id);
  if (!entry) return std::nullopt;
  // Bytes never change, so the copy can share them.
  FrameBytes bytes = entry->jpeg;
  // Copied because store_frame changes the deque that `entry` points into.
  std::string session_id = entry->session_id;
  // The random key matches no existing page, so the snapshot gets a new id. It counts towards the
  // limits and may evict older entries.
  return store_frame(*c, session_id, "snapshot-" + uuid_v4(), std::move(bytes));
}

// The returned share keeps the bytes alive even if the entry is evicted right afterwards.
FrameBytes find_frame(const std::string& image_id) {
  FrameCache* c = existing_cache();
  if (!c) return nullptr;
  std::lock_guard lock(c->mutex);
  const FrameEntry* entry = find_entry(*c, image_id);
  return entry ? entry->jpeg : nullptr;
}

FrameCacheStats frame_cache_stats() {
  FrameCache* c = existing_cache();
  if (!c) return {};
  std::lock_guard lock(c->mutex);
  return {.entries = c->entries.size(), .bytes = c->total};
}

fw::SchemeResponse serve_test_frame(const fw::SchemeRequest& request) {
  std::string path = frame_uri_path(request.uri);
  size_t slashes = path.find_first_not_of('/');
  std::string id = slashes == std::string::npos ? std::string() : path.substr(slashes);
  if (request.method != "GET" || !parse_uuid(id)) return frame_response(404, {});
  FrameBytes bytes = find_frame(id);
  if (!bytes) return frame_response(404, {});
  // The bytes are copied into the response here, after find_frame has released the cache lock.
  return frame_response(200, *bytes);
}

void handle_test_frame_scheme(const fw::App&, fw::SchemeRequest request, fw::SchemeResponder responder) {
  struct Job {
    fw::SchemeRequest request;
    fw::SchemeResponder responder;
  };
  // Shared with the posted callback, so the responder is still available here if the post is
  // refused.
  auto job = std::make_shared<Job>(Job{std::move(request), std::move(responder)});
  bool posted = Runtime::global().post_blocking([job] { job->responder(serve_test_frame(job->request)); });
  // The runtime has stopped: the program is ending; answer so the page's load does not hang.
  if (!posted) job->responder(frame_response(404, {}));
}

}  // namespace qm::testing

#include "search/search_walk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "common/filesystem/path_text.h"
#include "platform/proc_info.h"
#include "search/file_walker.h"

namespace qm::search {
namespace {

struct FileIndex {
  std::string root;
  std::chrono::steady_clock::time_point built_at;
  FileList files;
  uint64_t generation = 0;
};

std::mutex& index_build_lock() {
  static auto* m = new std::mutex();
  return *m;
}
std::mutex& file_index_lock() {
  static auto* m = new std::mutex();
  return *m;
}
std::optional<FileIndex>& file_index() {
  static auto* slot = new std::optional<FileIndex>();
  return *slot;
}
std::atomic<uint64_t> index_generation{0};

// Walks under way, so that a second caller for the same root and generation
// waits for the first instead of walking beside it (a change the page makes
// starts a rebuild, and the search that follows would walk the tree again).
struct Walking {
  std::string root;
  uint64_t generation;
  bool searches;  // its caller searches files as they are found
  bool done = false;
};
std::vector<std::shared_ptr<Walking>>& walks_under_way() {  // guarded by file_index_lock
  static auto* v = new std::vector<std::shared_ptr<Walking>>();
  return *v;
}
std::condition_variable& walk_ended() {
  static auto* cv = new std::condition_variable();
  return *cv;
}
std::atomic<size_t> collected_last{0};

size_t walker_threads() { return std::min<size_t>(usable_cpu_count(), 12); }

// One worker rebuilds the cached root; refreshes that arrive while it walks
// are folded into one more rebuild.
class RebuildWorker {
 public:
  static RebuildWorker& global() {
    static auto* w = new RebuildWorker();
    return *w;
  }
  void request(std::string root) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(root);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();  // a failed start throws: fatal, as every thread start
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::string root;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return pending_.has_value(); });
        root = std::move(*pending_);
        pending_.reset();
      }
      (void)walk_search_files(root);
    }
  }
  std::mutex mutex_;  // a leaf
  std::condition_variable cv_;
  std::optional<std::string> pending_;
  bool started_ = false;
};

const std::unordered_set<std::string_view>& skipped_extensions() {
  static const std::unordered_set<std::string_view> set = {
      "png", "jpg", "jpeg", "gif", "bmp", "webp", "ico", "avif", "svg", "mp3", "wav", "ogg", "flac", "aac", "mp4",
      "avi", "mkv", "mov", "webm", "zip", "tar", "gz", "bz2", "7z", "rar", "exe", "dll", "so", "dylib", "pdf",
      "doc", "docx", "xls", "xlsx", "ppt", "pptx", "woff", "woff2", "ttf", "otf", "eot", "sqlite", "db", "lock",
      "map", "wasm", "cur", "tff", "pyc", "pyo", "o", "a", "lib", "pdb", "exp", "ilk", "ncb", "suo", "idb"};
  return set;
}

const std::unordered_set<std::string_view>& skipped_dir_names() {
  static const std::unordered_set<std::string_view> set = {
      "node_modules", ".git", "target", "dist", "__pycache__", ".venv", "venv", ".next", ".cache", "vendor",
      ".tox", "AppData", "Microsoft", "Windows", "Program Files", "Program Files (x86)", "ProgramData",
      "System Volume Information", "$RECYCLE.BIN", ".vscode", ".rustup", ".cargo", ".nuget", ".gradle",
      ".android", ".docker", ".conda", "miniconda3", "anaconda3", "build", "out", "bin", "obj", ".nuxt",
      ".svelte-kit"};
  return set;
}

size_t component_count(std::string_view p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

FileList build_index(const std::string& root, const FoundFile* found) {
  const size_t threads = walker_threads();
  std::vector<std::vector<std::string>> per_thread(threads);
  std::atomic<size_t> accepted{0};
  WalkSettings settings{.threads = threads,
                        .max_depth = kIndexMaxDepth,
                        .max_file_size = kIndexMaxFileSize,
                        .skip_folder = is_skipped_dir_name,
                        .skip_file = is_skipped_file};
  walk_files(root, settings, [&](size_t thread, std::string&& path) {
    if (accepted.fetch_add(1, std::memory_order_relaxed) >= kIndexMaxFiles) return false;
    if (found) (*found)(path);
    per_thread[thread].push_back(std::move(path));
    return true;
  });
  std::vector<std::string> files;
  size_t total = 0;
  for (auto& v : per_thread) total += v.size();
  files.reserve(total);
  for (auto& v : per_thread)
    for (auto& p : v) files.push_back(std::move(p));
  collected_last.store(files.size());
  if (files.size() > kIndexKeepFiles) {
    // The shallowest files, and among equal depth those first in path order.
    struct Keyed {
      size_t depth;
      size_t index;
    };
    std::vector<Keyed> keys(files.size());
    for (size_t i = 0; i < files.size(); ++i) keys[i] = {component_count(files[i]), i};
    auto less = [&](const Keyed& a, const Keyed& b) {
      if (a.depth != b.depth) return a.depth < b.depth;
      return path_order_less(files[a.index], files[b.index]);
    };
    std::nth_element(keys.begin(), keys.begin() + kIndexKeepFiles, keys.end(), less);
    std::vector<std::string> kept;
    kept.reserve(kIndexKeepFiles);
    for (size_t i = 0; i < kIndexKeepFiles; ++i) kept.push_back(std::move(files[keys[i].index]));
    files = std::move(kept);
  }
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
  return std::make_shared<const std::vector<std::string>>(std::move(files));
}

}  // namespace

bool path_order_less(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;  // a's component ended first
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

bool is_skipped_dir_name(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  return skipped_dir_names().count(name) > 0;
}

bool is_skipped_file(std::string_view path) {
  std::string_view name = path;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto ext = files::name_extension(name);
  if (!ext || ext->size() > 8) return false;
  char lower[9];
  for (size_t i = 0; i < ext->size(); ++i) {
    char c = (*ext)[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Non-ASCII bytes never equal a member, so text that is not Unicode needs no test of its own.
  return skipped_extensions().count(std::string_view(lower, ext->size())) > 0;
}

namespace {

FileList cached_index_locked(const std::string& root) {
  const auto& slot = file_index();
  if (!slot) return nullptr;
  if (!files::same_path(slot->root, root)) return nullptr;
  if (slot->generation != index_generation.load()) return nullptr;
  if (std::chrono::steady_clock::now() - slot->built_at >= kIndexMaxAge) return nullptr;
  return slot->files;
}

// The cached list, or the one a walk under way for the same root and
// generation ends with (a caller that searches as it walks waits only for a
// plain walk: the search it would wait for may take long); null when this
// caller is to walk, with `mine` registered as the walk under way.
FileList cached_or_joined(const std::string& root, bool searches, std::shared_ptr<Walking>& mine) {
  std::unique_lock lock(file_index_lock());
  for (;;) {
    if (auto cached = cached_index_locked(root)) return cached;
    const uint64_t g = index_generation.load();
    std::shared_ptr<Walking> other;
    for (const auto& w : walks_under_way())
      if (w->generation == g && (!searches || !w->searches) && files::same_path(w->root, root)) other = w;
    if (!other) break;
    walk_ended().wait(lock, [&] { return other->done; });
    // Its list, when the index did not change while it walked; else walk again.
  }
  mine = std::make_shared<Walking>(Walking{root, index_generation.load(), searches});
  walks_under_way().push_back(mine);
  return nullptr;
}

// Ends a walk under way (also when its walk throws), keeping its list when it has one.
class WalkEnd {
 public:
  explicit WalkEnd(std::shared_ptr<Walking> walk) : walk_(std::move(walk)) {}
  WalkEnd(const WalkEnd&) = delete;
  WalkEnd& operator=(const WalkEnd&) = delete;
  ~WalkEnd() {
    {
      std::lock_guard lock(file_index_lock());
      walk_->done = true;
      std::erase(walks_under_way(), walk_);
    }
    walk_ended().notify_all();
  }
  void keep(const std::string& root, FileList files) {
    auto built_at = std::chrono::steady_clock::now();
    std::lock_guard lock(file_index_lock());
    file_index() = FileIndex{root, built_at, std::move(files), walk_->generation};
  }

 private:
  std::shared_ptr<Walking> walk_;
};

}  // namespace

FileList lookup_cached_index(const std::string& root) {
  std::lock_guard lock(file_index_lock());
  return cached_index_locked(root);
}

FileList walk_search_files(const std::string& root) {
  if (auto cached = lookup_cached_index(root)) return cached;
  std::lock_guard build(index_build_lock());
  std::shared_ptr<Walking> mine;
  if (auto joined = cached_or_joined(root, false, mine)) return joined;
  WalkEnd end(std::move(mine));
  FileList files = build_index(root, nullptr);
  end.keep(root, files);
  return files;
}

// Without the build lock: the work done in `found` must not hold up other
// walks. It joins a plain walk of the same root under way (the rebuild a
// change starts), but never another search's.
FileList walk_search_files(const std::string& root, const FoundFile& found) {
  std::shared_ptr<Walking> mine;
  if (auto joined = cached_or_joined(root, true, mine)) return joined;
  WalkEnd end(std::move(mine));
  FileList files = build_index(root, &found);
  end.keep(root, files);
  return files;
}

void refresh_search_index() {
  index_generation.fetch_add(1);
  std::string root;
  {
    std::lock_guard lock(file_index_lock());
    if (!file_index()) return;
    root = file_index()->root;
  }
  RebuildWorker::global().request(std::move(root));
}

void mark_search_index_stale() { index_generation.fetch_add(1); }
size_t last_walk_collected() { return collected_last.load(); }

}  // namespace qm::search

/*
 * Walks a folder tree with several threads and hands each accepted file path to a callback. Before
 * the walk, the ignore files above the root become a chain of layers; each folder read then adds
 * its own layer if it has rules, and its children inherit that chain. Workers pop a folder from
 * the shared stack, list it, push its subfolders, and only then report its files. The walk ends
 * when the stack is empty with no folder in progress, or when the callback returns false.
 */
#include "search/file_walker.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/filesystem/path_text.h"
#include "core/unicode_text.h"
#include "platform/fs_at.h"
#include "search/ignore_rules.h"

namespace qm::search {
namespace {

constexpr size_t kMaxIgnoreFileBytes = 4 << 20;

// The ignore files of one folder, chained to the folders above it.
struct IgnoreLayer {
  std::shared_ptr<const IgnoreLayer> parent;
  std::string prefix;  // put before the entry's path below the root, after `strip` bytes are cut
  size_t strip = 0;
  std::shared_ptr<const IgnoreFile> ignore, gitignore, exclude;
  bool in_git = false;
};

// The kind is the outer loop and the folder the inner one, so an ".ignore" far above still beats a
// ".gitignore" beside the entry. The first rule that matches decides, and a whitelist match ends
// the search with "not ignored".
bool is_ignored(const IgnoreLayer* top, std::string_view rel, bool is_dir) {
  if (!top) return false;
  auto path_for = [&](const IgnoreLayer* l, std::string& scratch) -> std::string_view {
    // `substr` throws when the start lies past the end, hence the length test.
    std::string_view below = rel.size() >= l->strip ? rel.substr(l->strip) : std::string_view();
    if (l->prefix.empty()) return below;
    scratch.assign(l->prefix).append(below);
    return scratch;
  };
  // Lives outside the lambda because the returned view may point into it.
  std::string scratch;
  for (int kind = 0; kind < 3; ++kind) {
    for (const IgnoreLayer* l = top; l; l = l->parent.get()) {
      const IgnoreFile* f = kind == 0 ? l->ignore.get() : kind == 1 ? l->gitignore.get() : l->exclude.get();
      if (!f) continue;
      IgnoreMatch m = f->match(path_for(l, scratch), is_dir);
      if (m.outcome != IgnoreOutcome::None) return m.outcome == IgnoreOutcome::Ignore;
    }
  }
  return false;
}

// Returns nothing for a file that can't be opened, isn't regular or is over the limit. An empty
// file gives an empty string.
std::optional<std::string> read_small_file(int dir, const std::string& name) {
  // Without O_NONBLOCK, opening a FIFO that bears this name could block the walker; the
  // regular-file test below then rejects it.
  auto fd = platform::open_at(dir, name, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto st = platform::stat_fd(fd->get());
  if (!st || !S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) > kMaxIgnoreFileBytes) return std::nullopt;
  std::string out(static_cast<size_t>(st->st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto n = platform::read_some(fd->get(), out.data() + got, out.size() - got);
    // A read error or a file that shrank ends the loop early, and the text is cut to the bytes
    // received.
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// Null stands for both no readable file and no rules, so matching has one case to skip.
std::shared_ptr<const IgnoreFile> load_rules(int dir, const std::string& name) {
  auto text = read_small_file(dir, name);
  if (!text) return nullptr;
  auto file = IgnoreFile::parse(*text);
  return file->empty() ? nullptr : file;
}

// ".git/info/exclude", or for a ".git" file ("gitdir: <path>") that folder's.
std::shared_ptr<const IgnoreFile> load_exclude(int dir, bool git_is_dir) {
  if (git_is_dir) return load_rules(dir, ".git/info/exclude");
  auto text = read_small_file(dir, ".git");
  if (!text || !text->starts_with("gitdir:")) return nullptr;
  std::string target(trim_unicode_white_space(std::string_view(*text).substr(7)));
  if (target.empty() || platform::has_nul(target)) return nullptr;
  // A relative target is resolved from the folder `dir`, an absolute one ignores it: "gitdir:
  // ../r/.git" reads "../r/.git/info/exclude".
  return load_rules(dir, files::join_path(target, "info/exclude"));
}

// The layer of a folder, or `parent` itself when the folder adds nothing.
std::shared_ptr<const IgnoreLayer> folder_layer(int fd, std::shared_ptr<const IgnoreLayer> parent, bool has_ignore,
                                                bool has_gitignore, std::optional<bool> git_entry_is_dir,
                                                std::string prefix, size_t strip) {
  // Being in a working tree is inherited, so a nested repository still sees the layers of the
  // outer one. A ".gitignore" with no ".git" at or above it isn't read.
  bool in_git = (parent && parent->in_git) || git_entry_is_dir.has_value();
  // A ".git" entry makes a layer even if no rules load, because the layer carries `in_git` down to
  // the subfolders.
  bool wants = has_ignore || (in_git && has_gitignore) || git_entry_is_dir.has_value();
  if (!wants) return parent;
  auto layer = std::make_shared<IgnoreLayer>();
  layer->parent = std::move(parent);
  layer->prefix = std::move(prefix);
  layer->strip = strip;
  layer->in_git = in_git;
  if (has_ignore) layer->ignore = load_rules(fd, ".ignore");
  if (in_git && has_gitignore) layer->gitignore = load_rules(fd, ".gitignore");
  if (git_entry_is_dir) layer->exclude = load_exclude(fd, *git_entry_is_dir);
  return layer;
}

// The root's parent folders, from "/" down, as ignore layers.
std::shared_ptr<const IgnoreLayer> parent_layers(const std::string& root) {
  std::string absolute = root;
  if (!files::is_absolute_path(root)) {
    // With a null buffer `getcwd` allocates the string, which must be freed here.
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return nullptr;
    absolute = files::join_path(cwd, root);
    std::free(cwd);
  }
  auto parts = files::path_components(absolute);
  std::shared_ptr<const IgnoreLayer> layer;
  std::string folder = "/";
  // For "/a/b" the first pass opens "/" with prefix "a/b/", the second "/a" with prefix "b/".
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) folder = files::join_path(folder, parts[i - 1]);
    // The part of the root below this folder, put before entry paths.
    std::string prefix;
    for (size_t k = i; k < parts.size(); ++k) prefix.append(parts[k]).append("/");
    auto fd = platform::open_at(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY);
    if (!fd) return nullptr;
    auto exists = [&](const char* name) { return static_cast<bool>(platform::stat_at(fd->get(), name, false)); };
    std::optional<bool> git;
    if (auto st = platform::stat_at(fd->get(), ".git", false)) git = S_ISDIR(st->st_mode);
    layer = folder_layer(fd->get(), layer, exists(".ignore"), exists(".gitignore"), git, std::move(prefix), 0);
  }
  return layer;
}

// One folder waiting to be read. `parent` keeps the descriptor open that `name` is relative to;
// siblings share it, and it closes when the last holder lets go.
struct FolderTask {
  std::shared_ptr<const UniqueFd> parent;  // null for the root
  std::string name;                        // in the parent (the root: its path)
  std::string path;
  std::string rel;  // below the root, "" for the root
  int depth = 0;
  std::shared_ptr<const IgnoreLayer> layer;
};

class Walk {
 public:
  Walk(const WalkSettings& s, const std::function<bool(size_t, std::string&&)>& accept) : s_(s), accept_(accept) {}

  // The calling thread works as number 0, so `threads` = 1 starts no thread. Returns after all the
  // others have joined, which keeps the settings and callback references valid throughout.
  void run(FolderTask root) {
    stack_.push_back(std::move(root));
    size_t n = std::max<size_t>(1, s_.threads);
    std::vector<std::thread> threads;
    threads.reserve(n - 1);
    for (size_t i = 1; i < n; ++i) threads.emplace_back([this, i] { work(i); });
    work(0);
    for (auto& t : threads) t.join();
  }

 private:
  void work(size_t thread) {
    for (;;) {
      FolderTask task;
      {
        std::unique_lock lock(mutex_);
        // An empty stack alone doesn't mean the end: a busy worker may still push subfolders. Only
        // with `busy_` at 0 can nothing more arrive.
        cv_.wait(lock, [&] { return !stack_.empty() || busy_ == 0 || stop_.load(std::memory_order_relaxed); });
        if (stop_.load(std::memory_order_relaxed) || stack_.empty()) {
          cv_.notify_all();
          return;
        }
        task = std::move(stack_.back());
        stack_.pop_back();
        // Counted under the same lock as the pop; otherwise another thread could see an empty
        // stack with nobody busy and leave too early.
        ++busy_;
      }
      std::vector<FolderTask> children;
      std::vector<std::string> files;
      read_folder(task, children, files);
      // The subfolders go to the other threads before the files are handed
      // on, which may take long (a search reads them there).
      if (!children.empty()) {
        {
          std::lock_guard lock(mutex_);
          // Pushed in reverse, so the first subfolder listed is the first popped.
          for (auto it = children.rbegin(); it != children.rend(); ++it) stack_.push_back(std::move(*it));
        }
        cv_.notify_all();
      }
      for (auto& path : files) {
        if (stop_.load(std::memory_order_relaxed)) break;
        // Called without the lock and from several threads at once, so `accept` must cope with
        // concurrent calls.
        if (!accept_(thread, std::move(path))) {
          stop_.store(true, std::memory_order_relaxed);
          break;
        }
      }
      {
        // Comes after the children are pushed, and the wake-up that follows lets waiting threads
        // see the end of the walk or a stop.
        std::lock_guard lock(mutex_);
        --busy_;
      }
      cv_.notify_all();
    }
  }

  void read_folder(FolderTask& task, std::vector<FolderTask>& children, std::vector<std::string>& files) {
    auto opened = task.parent ? platform::open_dir_at(task.parent->get(), task.name)
                              : platform::open_at(AT_FDCWD, task.name, O_RDONLY | O_DIRECTORY);
    // Drops this task's hold on the parent as soon as its own folder is open.
    task.parent.reset();
    if (!opened) return;
    auto fd = std::make_shared<const UniqueFd>(std::move(*opened));

    // Names are packed into one string and addressed by offset, which spares an allocation per
    // entry.
    struct Item {
      size_t name_at, name_len;
      unsigned char type;
    };
    std::string names;
    std::vector<Item> items;
    bool has_ignore = false, has_gitignore = false;
    std::optional<bool> git;
    platform::DirReader reader(fd->get());
    platform::DirEntry e;
    // The whole listing is gathered before any entry is tested, because an ignore file may come
    // after the entries it applies to. A listing error counts as the end.
    for (;;) {
      auto more = reader.next(e);
      if (!more || !*more) break;
      unsigned char type = e.type;
      if (e.name == ".ignore") has_ignore = true;
      else if (e.name == ".gitignore") has_gitignore = true;
      else if (e.name == ".git") {
        if (type == DT_UNKNOWN) {
          auto st = platform::stat_at(fd->get(), ".git", false);
          type = st && S_ISDIR(st->st_mode) ? DT_DIR : DT_REG;
        }
        git = type == DT_DIR;
      }
      items.push_back({names.size(), e.name.size(), type});
      names.append(e.name);
    }
    auto layer = folder_layer(fd->get(), task.layer, has_ignore, has_gitignore, git, "",
                              task.rel.empty() ? 0 : task.rel.size() + 1);

    std::string rel, name;
    for (const Item& it : items) {
      if (stop_.load(std::memory_order_relaxed)) return;
      name.assign(names, it.name_at, it.name_len);
      unsigned char type = it.type;
      if (type == DT_UNKNOWN) {
        auto st = platform::stat_at(fd->get(), name, false);
        if (!st) continue;
        // Anything neither folder nor regular file gets a kind that the next test drops.
        type = S_ISDIR(st->st_mode) ? DT_DIR : S_ISREG(st->st_mode) ? DT_REG : DT_LNK;
      }
      if (type != DT_DIR && type != DT_REG) continue;
      rel.assign(task.rel);
      if (!rel.empty()) rel += '/';
      rel += name;
      if (type == DT_DIR) {
        int depth = task.depth + 1;
        // With `max_depth` 2 the root and its direct subfolders are read, but nothing deeper.
        if (depth >= s_.max_depth) continue;
        bool valid = is_valid_utf8(name);
        if (s_.skip_folder && s_.skip_folder(valid ? name : to_lossy_utf8(name))) continue;
        // An ignored folder is never queued, so a whitelist rule for something inside it has no
        // effect.
        if (is_ignored(layer.get(), rel, true)) continue;
        children.push_back({fd, name, files::join_path(task.path, name), rel, depth, layer});
        continue;
      }
      if (s_.skip_file && s_.skip_file(name)) continue;
      if (is_ignored(layer.get(), rel, false)) continue;
      // Only a size that was actually obtained can exclude a file, and one of exactly
      // `max_file_size` is kept.
      if (auto stx = platform::statx_at(fd->get(), name, STATX_SIZE); stx && (stx->stx_mask & STATX_SIZE) &&
                                                                       stx->stx_size > s_.max_file_size)
        continue;
      files.push_back(files::join_path(task.path, name));
    }
  }

  const WalkSettings& s_;
  const std::function<bool(size_t, std::string&&)>& accept_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<FolderTask> stack_;
  // Folders popped but not finished; guarded by `mutex_`, like `stack_`.
  size_t busy_ = 0;
  // Atomic because workers also read it outside the lock, between entries and between files.
  std::atomic<bool> stop_{false};
};

}  // namespace

void walk_files(const std::string& root, const WalkSettings& settings,
                const std::function<bool(size_t thread, std::string&& path)>& accept) {
  if (root.empty() || platform::has_nul(root)) return;
  FolderTask task{nullptr, root, root, "", 0, parent_layers(root)};
  Walk walk(settings, accept);
  walk.run(std::move(task));
}

}  // namespace qm::search

/*
 * Carries out the file tree's changes on disk and hands paths to the desktop. Each fs_ entry point
 * checks the path rule, then the conditions of its own operation, and only then acts through the
 * platform calls, whose errors sys turns into text. Copying recurses over pairs of open folder
 * descriptors, with CopyState shared by all levels so the walk can recognise its own output.
 * Deleting runs in two passes: find_mount_point reads the whole tree first, and remove_tree_at
 * unlinks only if nothing was found. Creating a file, renaming, copying and deleting end by
 * publishing a change notice once the work has succeeded.
 */
#include "common/filesystem/fs_ops.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "common/filesystem/files_changed.h"
#include "common/filesystem/fs_cmds.h"
#include "common/filesystem/path_text.h"
#include "core/paths.h"
#include "platform/file_manager.h"
#include "platform/fs_at.h"
#include "platform/open_external.h"

namespace qm::files {
namespace {

using Identity = std::pair<dev_t, ino_t>;

// Links are followed, so a dangling link counts as absent. So does a path whose stat fails for
// another reason, such as a folder that may not be searched.
bool item_exists(const std::string& path) {
  return !platform::has_nul(path) && static_cast<bool>(platform::stat_at(AT_FDCWD, path, true));
}

Error sys(const Error& e) { return Error(system_error_text(e)); }

// "/a/b/" gives "b" in quotes; a path without a final name, such as "/", falls back to "item".
std::string already_exists(const std::string& path) {
  auto name = final_name(path);
  return "\"" + std::string(name ? *name : "item") + "\" already exists";
}

// System calls read a path up to its first NUL, so "/a/b" followed by NUL and "c" would act on
// "/a/b". Callers refuse such a path before it reaches the disk.
Status guard_nul(const std::string& path) {
  if (platform::has_nul(path)) return fail(kNulInPath);
  return {};
}

// Both callers have just found the path itself to exist, so ENOENT is read as a missing program
// rather than a missing item.
std::string start_failure_text(const Error& e) {
  if (e.errno_value == ENOENT) return "program not found";
  return system_error_text(e);
}

// ---- tree copy ----------------------------------------------------------

struct CopyState {
  std::set<Identity> made;  // folders this copy created: entering one means copying into itself
};

// Creates `to_name` and fills it from a regular file. `st` is the caller's earlier stat of the
// source and supplies the permission bits. A failure after the second open leaves the new file
// with whatever was written so far.
Status copy_file_at(int from_dir, const std::string& from_name, const struct stat& st, int to_dir,
                    const std::string& to_name) {
  // O_NOFOLLOW makes the open fail if the entry was replaced by a link after the caller's stat.
  auto in = platform::open_at(from_dir, from_name, O_RDONLY | O_NOFOLLOW);
  if (!in) return fail(sys(in.error()));
  // New file only, no set-user/group-id bits carried over.
  const mode_t mode = st.st_mode & 0777;
  // O_EXCL makes an existing name an error instead of overwriting it, even if it appeared after
  // the caller's check.
  auto out = platform::open_at(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!out) return fail(sys(out.error()));
  if (auto c = platform::copy_contents(in->get(), out->get()); !c) return fail(sys(c.error()));
  // The mode given to open is cut by the umask: a 0666 source under umask 022 would end up 0644.
  // Setting it on the descriptor restores 0666.
  if (auto m = platform::fchmod_fd(out->get(), mode); !m) return fail(sys(m.error()));
  return {};
}

// The top folder is depth 1, so 128 levels are copied and the 129th is refused. Each level keeps
// its two folder descriptors open while deeper ones run, so the limit also bounds open
// descriptors. The first failure ends the whole copy and leaves what was already made.
Status copy_folder_contents(int from_fd, int to_fd, int depth, CopyState& state) {
  if (depth > kMaxCopyDepth) return fail(kCopyTooDeep);
  platform::DirReader reader(from_fd);
  platform::DirEntry e;
  for (;;) {
    auto more = reader.next(e);
    if (!more) return fail(sys(more.error()));
    if (!*more) return {};
    std::string name(e.name);
    auto st = platform::stat_at(from_fd, name, false);
    if (!st) return fail(sys(st.error()));
    if (S_ISLNK(st->st_mode)) continue;  // links are neither followed nor recreated
    if (S_ISDIR(st->st_mode)) {
      // Device and inode identify a folder whatever path leads to it. If a bind mount inside the
      // source shows the destination, the walk meets a folder recorded in `made` and stops there
      // instead of copying its own output again.
      if (state.made.count({st->st_dev, st->st_ino})) return fail(kCopyIntoItself);
      // The source folder's mode is not carried over, so a read-only source folder does not stop
      // its copy from being filled. A name already present fails here.
      if (auto m = platform::mkdir_at(to_fd, name, 0777); !m) return fail(sys(m.error()));
      auto sub_to = platform::open_dir_at(to_fd, name);
      if (!sub_to) return fail(sys(sub_to.error()));
      // Recorded before the matching source folder is walked, so the levels below already know it.
      // If this stat fails the copy goes on, and the depth limit is what ends a loop.
      if (auto made = platform::stat_fd(sub_to->get())) state.made.insert({made->st_dev, made->st_ino});
      auto sub_from = platform::open_dir_at(from_fd, name);
      if (!sub_from) return fail(sys(sub_from.error()));
      TRY_STATUS(copy_folder_contents(sub_from->get(), sub_to->get(), depth + 1, state));
    } else if (S_ISREG(st->st_mode)) {
      TRY_STATUS(copy_file_at(from_fd, name, *st, to_fd, name));
    }
    // Sockets, pipes and devices have no content to copy.
  }
}

// Whether `folder` (an existing folder's identity) is `to` or one of the
// folders holding `to`'s nearest existing ancestor, walking ".." on held descriptors.
bool destination_inside(const Identity& folder, const std::string& to) {
  // The destination usually does not exist yet, so the path is shortened as text until a folder is
  // found: with only "/p/x" present, "/p/x/new/sub" becomes "/p/x/new" and then "/p/x".
  std::string probe = to;
  for (;;) {
    auto st = platform::stat_at(AT_FDCWD, probe, true);
    if (st && S_ISDIR(st->st_mode)) break;
    auto parent = parent_path(probe);
    if (!parent) return false;
    probe = *parent;
  }
  auto fd = platform::open_at(AT_FDCWD, probe, O_RDONLY | O_DIRECTORY);
  if (!fd) return false;
  // From here the climb follows real parents, not the text. If "/l" links to "/src/deep", a
  // destination "/l/new" climbs from "/src/deep" to "/src" and is recognised as inside "/src". The
  // counter bounds the climb, and running out answers false.
  for (int guard = 0; guard < 4096; ++guard) {
    auto st = platform::stat_fd(fd->get());
    if (!st) return false;
    if (Identity{st->st_dev, st->st_ino} == folder) return true;
    auto up = platform::open_at(fd->get(), "..", O_RDONLY | O_DIRECTORY);
    if (!up) return false;
    auto up_st = platform::stat_fd(up->get());
    if (!up_st || (up_st->st_dev == st->st_dev && up_st->st_ino == st->st_ino)) return false;  // reached "/"
    fd = std::move(up);
  }
  return false;
}

// ---- tree removal ---------------------------------------------------------

// Removes the folder `name` below the held `parent` and everything inside it,
// never following a link. Only one folder descriptor is open at a time: the
// walk climbs back with ".." and checks it arrived where it came from.
Status remove_tree_at(int parent, const std::string& name) {
  // The stack holds the path from the top folder to the current one. For `a` holding file `f` and
  // folder `b`: `f` is unlinked if read first, `b` is entered and emptied, the walk climbs to `a`,
  // removes `b`, reads `a` again and finally removes `a` through `parent`. A failure on the way
  // leaves the rest in place.
  auto top_parent = platform::stat_fd(parent);
  if (!top_parent) return fail(sys(top_parent.error()));
  auto cur = platform::open_dir_at(parent, name);
  if (!cur) return fail(sys(cur.error()));
  struct Level {
    std::string name;  // this folder's name in its parent
    Identity parent;   // the parent's identity
  };
  std::vector<Level> stack{{name, {top_parent->st_dev, top_parent->st_ino}}};
  UniqueFd fd = std::move(*cur);
  while (!stack.empty()) {
    // Unlink what is not a folder; descend into the first folder found.
    std::optional<std::string> sub;
    {
      // Each pass reads through a newly opened descriptor (the top folder, a child or the ".."
      // just opened), so the listing starts from the beginning. The loop relies on the reader
      // leaving out "." and "..".
      platform::DirReader reader(fd.get());
      platform::DirEntry e;
      for (;;) {
        auto more = reader.next(e);
        if (!more) return fail(sys(more.error()));
        if (!*more) break;
        std::string entry(e.name);
        bool folder = e.type == DT_DIR;
        // Some file systems do not report entry types. The stat does not follow links, so a link
        // to a folder counts as a non-folder and is itself unlinked.
        if (e.type == DT_UNKNOWN) {
          auto st = platform::stat_at(fd.get(), entry, false);
          if (!st) return fail(sys(st.error()));
          folder = S_ISDIR(st->st_mode);
        }
        if (folder) {
          sub = std::move(entry);
          break;
        }
        if (auto u = platform::unlink_at(fd.get(), entry, false); !u) return fail(sys(u.error()));
      }
    }
    if (sub) {
      // This folder's identity is saved with the child, because the later climb has only ".." to
      // find its way back.
      auto here = platform::stat_fd(fd.get());
      if (!here) return fail(sys(here.error()));
      auto child = platform::open_dir_at(fd.get(), *sub);
      if (!child) return fail(sys(child.error()));
      stack.push_back({std::move(*sub), {here->st_dev, here->st_ino}});
      fd = std::move(*child);
      continue;
    }
    // Empty now: climb to the parent and remove it there.
    Level done = std::move(stack.back());
    stack.pop_back();
    UniqueFd up;
    if (stack.empty()) {
      // The top folder is removed through the caller's descriptor, so this last step needs no
      // climb and no identity check.
      fd.reset();
      if (auto r = platform::unlink_at(parent, done.name, true); !r) return fail(sys(r.error()));
      return {};
    }
    auto opened = platform::open_at(fd.get(), "..", O_RDONLY | O_DIRECTORY);
    if (!opened) return fail(sys(opened.error()));
    auto st = platform::stat_fd(opened->get());
    if (!st) return fail(sys(st.error()));
    // If the folder was moved during the walk, ".." leads to a different parent, where `done.name`
    // could be an unrelated entry. The mismatch stops the removal with ESTALE.
    if (Identity{st->st_dev, st->st_ino} != done.parent) return fail(sys(Error::from_syscall("openat", ESTALE)));
    fd = std::move(*opened);
    if (auto r = platform::unlink_at(fd.get(), done.name, true); !r) return fail(sys(r.error()));
  }
  return {};
}

// ---- mount points ----------------------------------------------------------

constexpr unsigned kMountMask = STATX_MNT_ID | STATX_INO;

// Whether the entry is the root of a mount other than `mount_id`'s.
bool is_mount_root(const struct statx& st, uint64_t mount_id) {
  // The attribute counts only if the mask says it was reported; otherwise the mount ids decide.
  // Comparing device numbers would miss a bind mount of the same file system.
  if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return true;
  return (st.stx_mask & STATX_MNT_ID) && st.stx_mnt_id != mount_id;
}

// The first mount point in the folder tree `name` below `parent` (the
// folder itself included), walked without following links; "" when there is
// none. Paths are relative to `parent`.
Result<std::string> find_mount_point(int parent, const std::string& name, uint64_t mount_id) {
  // Only entries inside `name` are tested here; fs_delete tests the folder itself before calling.
  // Folders wait on an explicit stack, so depth costs no recursion and one folder is open at a
  // time. A folder that cannot be read is an error, which stops the delete before anything is
  // removed.
  std::vector<std::string> folders{name};
  while (!folders.empty()) {
    std::string rel = std::move(folders.back());
    folders.pop_back();
    auto dir = platform::open_dir_at(parent, rel);
    if (!dir) return fail(sys(dir.error()));
    platform::DirReader reader(dir->get());
    platform::DirEntry e;
    for (;;) {
      auto more = reader.next(e);
      if (!more) return fail(sys(more.error()));
      if (!*more) break;
      std::string entry(e.name);
      auto st = platform::statx_at(dir->get(), entry, kMountMask);
      if (!st) return fail(sys(st.error()));
      std::string path = rel + "/" + entry;
      // Tested before the folder check, so a single file with something mounted on it is found
      // too.
      if (is_mount_root(*st, mount_id)) return path;
      if (S_ISDIR(st->stx_mode)) folders.push_back(std::move(path));
    }
  }
  return std::string();
}

// The path with its folder made canonical, the final name kept as it is.
std::optional<std::string> canonical_keep_name(const std::string& path) {
  // Leaving the final name unresolved makes a link stand for itself: with "/l" linking to "/d",
  // "/l/x" gives "/d/x" even when `x` is a link. There is no result when the path has no final
  // name or its folder cannot be resolved.
  auto parent = parent_path(path);
  auto name = final_name(path);
  if (!parent || !name) return std::nullopt;
  // With a null buffer realpath allocates the result, which must be released with free.
  char* real = ::realpath(parent->c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out = join_path(real, *name);
  std::free(real);
  return out;
}

bool is_system_or_home_folder(const std::string& path) {
  // The path as given and its canonical form are each compared with the home folder as given and
  // resolved, so a link on either side does not hide a match. If "/l" links to "/", then "/l/usr"
  // has two components, but its canonical form "/usr" has one and is refused.
  std::vector<std::string> forms{path};
  if (auto c = canonical_keep_name(path)) forms.push_back(*c);
  std::vector<std::string> homes;
  if (auto home = detect_home()) {
    homes.push_back(home->string());
    if (char* real = ::realpath(home->c_str(), nullptr)) {
      homes.emplace_back(real);
      std::free(real);
    }
  }
  // For home "/srv/users/u", both "/srv/users" and "/srv/users/u" are refused, while
  // "/srv/users/u/docs" passes.
  for (const auto& f : forms) {
    if (path_components(f).size() <= 1) return true;  // "/usr", "/home", "/tmp"
    for (const auto& h : homes)
      if (path_starts_with(h, f)) return true;  // the home folder or a folder holding it
  }
  return false;
}

}  // namespace

Result<std::string> check_absolute_path(const std::string& path) {
  if (!passes_path_rule(path)) return fail(kPathRule);
  return path;
}

Status ensure_not_exists(const std::string& path) {
  if (item_exists(path)) return fail(already_exists(path));
  return {};
}

// A missing path, a folder or a path with a NUL answers false, so false does not mean the path can
// be opened. fs_open_default checks existence first.
bool is_launch_blocked(const std::string& path) {
  if (platform::has_nul(path)) return false;
  auto st = platform::stat_at(AT_FDCWD, path, true);
  if (!st || !S_ISREG(st->st_mode)) return false;
  // Anything the system would run as a program is refused, whatever its name.
  if (st->st_mode & 0111) return true;
  auto name = final_name(path);
  if (!name) return false;
  auto ext = name_extension(*name);
  if (!ext) return false;
  std::string lower(*ext);
  // The table below is lower case, so "Run.SH" is compared as "sh". Only ASCII letters change,
  // whatever the locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const char* refused[] = {"js",  "sh",  "exe", "com", "bat", "cmd", "scr", "msi", "lnk",     "ps1",     "vbs",
                                  "vbe", "jse", "wsf", "hta", "jar", "reg", "app", "command", "appimage", "desktop"};
  for (const char* r : refused)
    if (lower == r) return true;
  return false;
}

Status fs_create_file(const std::string& path) {
  TRY(check_absolute_path(path));
  TRY_STATUS(guard_nul(path));
  // O_EXCL makes the existence test and the creation one step, so no separate check is needed. A
  // dangling link at the path also gives EEXIST.
  auto fd = platform::open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) {
    if (fd.error().errno_value == EEXIST) return fail(already_exists(path));
    return fail(sys(fd.error()));
  }
  fd->reset();
  publish_files_changed();
  return {};
}

Status fs_create_dir(const std::string& path) {
  TRY(check_absolute_path(path));
  // An existing file or folder is refused here, with its name in the message, before
  // create_dir_all is called.
  TRY_STATUS(ensure_not_exists(path));
  if (auto made = create_dir_all(path); !made) return fail(sys(made.error()));
  return {};
}

Status fs_rename(const std::string& from, const std::string& to) {
  TRY(check_absolute_path(from));
  TRY(check_absolute_path(to));
  // Two spellings of one path, such as "/a/./b" and "/a/b", succeed without touching the disk,
  // even if nothing is there.
  if (same_path(from, to)) return {};
  TRY_STATUS(guard_nul(from));
  TRY_STATUS(guard_nul(to));
  bool same_item = false;
  if (item_exists(to)) {
    // Only the very same entry may be renamed onto: another spelling of its
    // own path, or its name in another letter case on a volume that ignores
    // case. A second hard link is another name, and the move would do nothing.
    auto a = platform::stat_at(AT_FDCWD, from, false);
    auto b = platform::stat_at(AT_FDCWD, to, false);
    if (!a || !b || a->st_dev != b->st_dev || a->st_ino != b->st_ino) return fail(already_exists(to));
    auto from_final = canonical_keep_name(from), to_final = canonical_keep_name(to);
    bool same_entry = from_final && to_final && *from_final == *to_final;
    // A folder, or a file with link count 1, has a single name, so equal inodes mean the same
    // entry: "A.txt" to "a.txt" on a case-ignoring volume passes. With a count of 2 and different
    // canonical paths, `to` may be the other hard link and is refused.
    bool one_name = S_ISDIR(a->st_mode) || a->st_nlink == 1;
    if (!same_entry && !one_name) return fail(already_exists(to));
    same_item = true;
  } else if (path_starts_with(to, from)) {
    // Whole components are compared, so "/a" to "/a/b" is refused while "/a" to "/ab" is not.
    return fail(kMoveIntoItself);
  }
  // The no-replace form would fail with EEXIST for the same item, since its target exists. In the
  // other case it refuses a target that appeared after the check above.
  auto moved = same_item ? platform::rename_at(AT_FDCWD, from, AT_FDCWD, to)
                         : platform::rename_noreplace(AT_FDCWD, from, AT_FDCWD, to);
  if (!moved) {
    if (moved.error().errno_value == EEXIST) return fail(already_exists(to));
    return fail(sys(moved.error()));
  }
  publish_files_changed();
  return {};
}

// Does not check for an existing destination or publish a change; fs_copy does both around it.
// Both tests for copying into itself come before create_dir_all, so a refused copy creates
// nothing.
Status copy_tree(const std::string& from, const std::string& to) {
  TRY_STATUS(guard_nul(from));
  TRY_STATUS(guard_nul(to));
  auto st = platform::stat_at(AT_FDCWD, from, false);
  if (!st) return fail(sys(st.error()));
  // A source that is itself a link counts as success with nothing copied, matching how links
  // inside a tree are skipped.
  if (S_ISLNK(st->st_mode)) return {};
  if (S_ISDIR(st->st_mode)) {
    if (path_starts_with(to, from)) return fail(kCopyIntoItself);
    // Also when `to` reaches into the source another way (a link in its folders).
    if (destination_inside({st->st_dev, st->st_ino}, to)) return fail(kCopyIntoItself);
    // Opened before the destination is created, so an unreadable source leaves no empty folder
    // behind.
    auto src = platform::open_dir_at(AT_FDCWD, from);
    if (!src) return fail(sys(src.error()));
    if (auto made = create_dir_all(to); !made) return fail(sys(made.error()));
    auto dst = platform::open_dir_at(AT_FDCWD, to);
    if (!dst) return fail(sys(dst.error()));
    CopyState state;
    // The top destination folder is recorded as well, since the source walk could reach it first.
    if (auto d = platform::stat_fd(dst->get())) state.made.insert({d->st_dev, d->st_ino});
    return copy_folder_contents(src->get(), dst->get(), 1, state);
  }
  // A socket, pipe or device named directly is an error, although one inside a tree is passed
  // over.
  if (!S_ISREG(st->st_mode)) return fail(sys(Error::from_syscall("open", EINVAL)));
  return copy_file_at(AT_FDCWD, from, *st, AT_FDCWD, to);
}

Status fs_copy(const std::string& from, const std::string& to) {
  TRY(check_absolute_path(from));
  TRY(check_absolute_path(to));
  TRY_STATUS(ensure_not_exists(to));
  TRY_STATUS(copy_tree(from, to));
  publish_files_changed();
  return {};
}

Status fs_delete(const std::string& path) {
  TRY(check_absolute_path(path));
  auto parent = parent_path(path);
  // An absolute path lacks a parent only when it is "/".
  if (!parent) return fail(kDeleteRoot);
  TRY_STATUS(guard_nul(path));
  if (is_system_or_home_folder(path)) return fail(kDeleteSystemOrHome);
  // Always present here: the path rule excludes ".." and the parent check excludes "/".
  std::string name(*final_name(path));
  // The checks and the removal all go through this descriptor, so they keep to one parent folder
  // even if its path is renamed meanwhile.
  auto parent_fd = platform::open_at(AT_FDCWD, *parent, O_RDONLY | O_DIRECTORY);
  if (!parent_fd) return fail(sys(parent_fd.error()));
  // Links are not followed, so deleting a link removes the link and not its target.
  auto st = platform::stat_at(parent_fd->get(), name, false);
  if (!st) return fail(sys(st.error()));
  // A delete never reaches into another mount: the whole tree is checked
  // first, and a mount point anywhere in it leaves everything in place.
  auto parent_mount = platform::statx_fd(parent_fd->get(), kMountMask);
  auto item_mount = platform::statx_at(parent_fd->get(), name, kMountMask);
  if (!parent_mount) return fail(sys(parent_mount.error()));
  if (!item_mount) return fail(sys(item_mount.error()));
  if (is_mount_root(*item_mount, parent_mount->stx_mnt_id)) return fail(kDeleteMountPoint + path);
  if (S_ISDIR(st->st_mode)) {
    auto mounted = find_mount_point(parent_fd->get(), name, item_mount->stx_mnt_id);
    if (!mounted) return fail(mounted.error());
    // The mount point is relative to the parent: "b/c" found below "/a" is reported as "/a/b/c".
    if (!mounted->empty()) return fail(kDeleteMountPoint + join_path(*parent, *mounted));
    TRY_STATUS(remove_tree_at(parent_fd->get(), name));
  } else if (!platform::unlink_at(parent_fd->get(), name, false)) {
    // If the item became a folder after the stat, the plain unlink fails and this second form
    // removes it when it is empty.
    if (auto r = platform::unlink_at(parent_fd->get(), name, true); !r) return fail(sys(r.error()));
  }
  publish_files_changed();
  return {};
}

Status fs_reveal(const std::string& path) {
  TRY(check_absolute_path(path));
  // Checked first so that a vanished item gets its own message instead of "program not found".
  if (!item_exists(path)) return fail(kNoLongerExists);
  if (auto shown = platform::show_in_file_manager(path); !shown) return fail(start_failure_text(shown.error()));
  return {};
}

Status fs_open_default(const std::string& path) {
  TRY(check_absolute_path(path));
  if (!item_exists(path)) return fail(kNoLongerExists);
  // Must follow the existence check, because is_launch_blocked also answers false for a missing
  // path.
  if (is_launch_blocked(path)) return fail(kLaunchRefused);
  if (auto opened = platform::open_with_default_program(path); !opened) return fail(start_failure_text(opened.error()));
  return {};
}

}  // namespace qm::files

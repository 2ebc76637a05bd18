/*
 * Works out from environment variables where the program keeps its settings, data and runtime
 * files, and creates those folders. The lookups return nullopt when no variable gives a place and
 * touch no disk, while the ensure functions and runtime_dir create the folder and return an error
 * if it can't be used. Private folders go through one check of type, owner and mode, which either
 * refuses a link or follows it.
 */
#include "core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qm {

// Unset gives nullopt and set-but-empty gives an empty string; callers below tell the two apart.
std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The first variable that is set decides, even when empty: an empty USERPROFILE gives nullopt
// without a look at HOME.
std::optional<fs::path> detect_home() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    auto v = env_var(name);
    if (v) {
      if (v->empty()) return std::nullopt;
      return fs::path(*v);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> app_data_base_dir() {
  if (auto v = env_var("APPDATA"); v && !v->empty()) return fs::path(*v);
  if (auto v = env_var("XDG_CONFIG_HOME"); v && !v->empty()) return fs::path(*v);
  auto home = detect_home();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<fs::path> app_data_dir() {
  auto base = app_data_base_dir();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<fs::path> local_app_data_dir() {
  if (auto v = env_var("LOCALAPPDATA"); v && !v->empty()) return fs::path(*v);
  if (auto v = env_var("XDG_DATA_HOME"); v && !v->empty()) return fs::path(*v);
  auto home = detect_home();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

Status ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("could not create " + dir.string() + ": " + ec.message());
  return {};
}

namespace {
enum class Links { Refuse, Follow };

// A private folder: created 0700, refused when someone else owns it, and
// narrowed to 0700 when it is open to others.
Status ensure_private_dir(const fs::path& dir, Links links = Links::Refuse) {
  // Creating first and accepting EEXIST leaves no gap between a check and the creation; whatever
  // already stands there must pass the tests below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno("mkdir " + dir.string()));
  struct stat st{};
  // With lstat a link is seen as itself, so Refuse ends at "is not a folder".
  int rc = links == Links::Follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
  if (rc != 0) return fail(Error::from_errno("stat " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return fail(dir.string() + " belongs to another user");
  // Mode 0755 leaves 055 under the mask and is narrowed; 0500 leaves 0 and stays as it is.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(Error::from_errno("chmod " + dir.string()));
  return {};
}
}  // namespace

Status ensure_private_folder(const fs::path& dir) { return ensure_private_dir(dir, Links::Refuse); }

Result<fs::path> runtime_dir() {
  fs::path dir;
  if (auto v = env_var("XDG_RUNTIME_DIR"); v && !v->empty()) {
    dir = fs::path(*v) / kAppIdentifier;
  } else {
    std::string name(kAppIdentifier);
    // /tmp is shared, so the user id keeps each user's folder name apart.
    name += '-';
    name += std::to_string(::getuid());
    dir = fs::path("/tmp") / name;
  }
  if (ensure_private_dir(dir)) return dir;
  // A link of ours at the folder's name (never what it points at) goes, and the folder is made.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == ::getuid()) ::unlink(dir.c_str());
  TRY_STATUS(ensure_private_dir(dir));
  return dir;
}

Result<fs::path> ensure_app_data_dir() {
  auto dir = app_data_dir();
  if (!dir) return fail("could not find the application-data folder: none of APPDATA, XDG_CONFIG_HOME or HOME is set");
  // Parents get ordinary permissions; only the last folder is made private, and mkdir creates just
  // that one level.
  if (dir->has_parent_path()) TRY_STATUS(ensure_dir(dir->parent_path()));
  // A user may keep the folder elsewhere behind a link; its target is made private.
  TRY_STATUS(ensure_private_dir(*dir, Links::Follow));
  return *dir;
}

Result<fs::path> ensure_private_app_subdir(std::string_view name) {
  fs::path dir = TRY(ensure_app_data_dir()) / name;
  TRY_STATUS(ensure_private_dir(dir, Links::Follow));
  return dir;
}

std::string expand_tilde(const std::string& path, const std::optional<fs::path>& home) {
  if (!home) return path;
  if (path == "~") return home->string();
  // Both characters are cut because joining "/docs" would replace the home path: "~/docs" under
  // /home/u gives /home/u/docs, while "~bob/docs" is returned unchanged.
  if (path.rfind("~/", 0) == 0) return (*home / path.substr(2)).string();
  return path;
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace qm

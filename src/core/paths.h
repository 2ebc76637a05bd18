#pragma once
// The program's folders on Linux. Every function reads the environment at the
// moment of the call, so tests can point them at temporary folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm {

inline constexpr const char* kAppIdentifier = "dev.quillmere.app";
inline constexpr const char* kProductName = "Quillmere";
inline constexpr const char* kVersion = "0.4.3";

namespace fs = std::filesystem;

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> env_var(const char* name);

// USERPROFILE, else HOME; nothing when neither is set or the value is empty.
std::optional<fs::path> detect_home();

// $APPDATA when set, else $XDG_CONFIG_HOME, else ~/.config (the base folder, without the identifier).
std::optional<fs::path> app_data_base_dir();
// The per-user application-data folder: <base>/dev.quillmere.app.
std::optional<fs::path> app_data_dir();
// $LOCALAPPDATA when set, else $XDG_DATA_HOME, else ~/.local/share.
std::optional<fs::path> local_app_data_dir();

// The per-user runtime folder for sockets and locks: $XDG_RUNTIME_DIR/<id>, else
// /tmp/<id>-<uid>. Created with mode 0700; refused unless owned by us and private.
Result<fs::path> runtime_dir();

// Creates the folder (and parents) if missing.
Status ensure_dir(const fs::path& dir);

// The application-data folder, created (with missing parents) when absent. It
// holds settings and terminal scrollback, so it is private: created 0700, and
// narrowed to 0700 when an earlier run left it open to others.
Result<fs::path> ensure_app_data_dir();
// A private folder of ours at this exact path: created 0700, refused when it
// is a link, not a folder or someone else's, narrowed to 0700 when wider.
Status ensure_private_folder(const fs::path& dir);
// A private (0700) subfolder of the application-data folder, made the same way.
Result<fs::path> ensure_private_app_subdir(std::string_view name);

// Expands a leading "~" or "~/" against the home folder.
std::string expand_tilde(const std::string& path, const std::optional<fs::path>& home);

// The folder that holds the running executable.
std::optional<fs::path> executable_dir();

}  // namespace qm

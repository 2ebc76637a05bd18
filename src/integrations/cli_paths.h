#pragma once
// Turning a program found on the machine, or chosen by the user, into
// something that can be started: checks on typed paths, npm launchers followed
// to their package's entry, JavaScript entries run through node, the default
// program of each AI service, and the process command of every agent CLI run
// outside a terminal. Nothing is kept between calls.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/process.h"

namespace qm::integrations {

// The path text without surrounding white space and without one pair of matching
// quotes around it. Fails with "Paths must not contain NUL or line breaks." for a
// NUL, LF or CR anywhere, and with "Remove incomplete quotes around the path." when
// a leading quote is not matched by the same quote at the end. What lies inside
// the quotes is kept as it is (not trimmed again).
Result<std::string> clean_path_input(std::string_view text);

// The extension is "bat", "cmd" or "ps1" in any ASCII case. No file access.
bool is_script_extension(const std::filesystem::path& path);

// A JavaScript entry: the extension js, cjs or mjs (any ASCII case, the file is
// not read), or no extension and a first line that is exactly a node shebang
// ("#!/usr/bin/env node", "#!/usr/bin/node", "#!/usr/local/bin/node"). An
// unreadable file is not one.
bool is_node_script(const std::filesystem::path& path);

// The file that really runs: a launcher script (bat, cmd, ps1) of a catalogue CLI
// is followed through its package's manifest "bin" to the canonical entry file;
// any other path is answered unchanged. The failures are the sentences shown to
// the user ("Select the actual executable or JavaScript entry point.", ...).
Result<std::filesystem::path> resolve_cli_entry_point(const std::filesystem::path& path);

// The package-relative entries an AI service's npm package may start from.
std::span<const std::string_view> expected_npm_entries(std::string_view id);

// The entry an npm launcher starts: one of `entries` beside the launcher, else
// the first token of the launcher's text that names one inside a node_modules
// folder. Nothing when none is found.
std::optional<std::filesystem::path> resolve_npm_launcher(const std::filesystem::path& launcher,
                                                          std::span<const std::string_view> entries);
std::optional<std::filesystem::path> npm_shim_targets(std::string_view text, const std::filesystem::path& folder,
                                                      std::span<const std::string_view> entries);
std::optional<std::filesystem::path> resolve_shim_path(std::string_view token, const std::filesystem::path& folder,
                                                       std::span<const std::string_view> entries);

// The program of "codex", "claude" or "gemini" when the user chose none:
// ~/.local/bin/<id>, then (Codex) the native program inside its npm package and
// the package's entry in the npm folders ($NPM_CONFIG_PREFIX/lib,
// ~/.npm-global/lib, /usr/local/lib), then the id on the CLI search path.
// Nothing for any other id, or when no candidate exists.
std::optional<std::filesystem::path> default_ai_cli_path(std::string_view id);

// The "node" that belongs to a script's installation: beside the script, else
// beside the nearest node_modules folder (and in "bin" next to a "lib" folder
// holding it). Nothing otherwise.
std::optional<std::filesystem::path> find_node_for_script(const std::filesystem::path& script);

// Linux paths have no extended-length form: the path unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// The process command of an agent CLI: node with the script for a JavaScript
// entry ("Node.js is required for this CLI installation." without one), else
// the file itself; our environment with PATH set to cli_search_path(). The
// child runs below a job keeper from its start (see CliJob), which stands in
// for a suspended start. Callers add arguments, environment and a folder.
Result<ProcessSpec> cli_command(const std::filesystem::path& path);

}  // namespace qm::integrations

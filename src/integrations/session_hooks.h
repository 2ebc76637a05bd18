#pragma once
// Installs what makes agents in our terminals report their sessions: the sh
// stub and hook entries for the eight hook-based agents, the opencode plug-in
// with its registrations, and the pi extension. A run changes nothing when all
// is in place; an agent whose folder does not exist is left alone.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "integrations/agent_folders.h"

namespace qm::integrations {

// Writes our own script file through a temporary file and a rename (an agent
// never runs a half-written one), creating the parent folders; nothing is
// written when the bytes are already there. "missing parent" for a path
// without one.
Status write_managed_file(const std::filesystem::path& path, std::string_view bytes);

// Makes the list under `key` in <folder>/<file> hold `entry` ("{}" when the
// file is missing). Errors of the list edit read "<path>: <message>".
Status ensure_config_list_entry(const std::filesystem::path& folder, std::string_view file, std::string_view key,
                                std::string_view entry);

// The command a hook runs: sh '<stub>' <agent>. "unsupported hook path" for a
// stub path holding a line break or bytes that are not UTF-8.
Result<std::string> hook_command(const std::filesystem::path& stub, std::string_view agent);

struct HookInstallOptions {
  EnvLookup env = process_env();
  std::filesystem::path helper;  // empty: agent_helper_path()
};

// One result per agent whose folder exists, in the order pi, opencode, droid,
// claude, gemini, qwen, codex, copilot, grok, cursor. Never fails as a whole.
std::vector<Status> install_session_hooks(const std::filesystem::path& home, const HookInstallOptions& options = {});

}  // namespace qm::integrations

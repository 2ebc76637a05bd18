#pragma once
// Taking out (and putting back) everything we wrote into agents' folders:
// session hooks, session plug-ins and the status-line relay. The removal marker
// ".orvel/agent/agent-hooks-removed" below the home folder keeps the
// once-per-process installers away until the user restores.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "integrations/agent_folders.h"

namespace qm::integrations {

std::filesystem::path agent_hooks_marker(const std::filesystem::path& home);

// Whether the marker exists (a folder of that name counts too).
bool agent_hooks_removed(const std::filesystem::path& home);

// true writes the marker ("missing parent" for a path without one), false deletes it.
Status set_agent_hooks_removed(const std::filesystem::path& home, bool removed);

// One result per step, in order; never fails as a whole. Folders from the
// environment first, then the defaults below the home folder, each path once;
// then the status line of every Claude folder given. `env` is the first pass's
// lookup (the process environment in the program).
std::vector<Status> remove_agent_hooks(const std::filesystem::path& home,
                                       const std::vector<std::filesystem::path>& claude_folders,
                                       const EnvLookup& env = process_env());

}  // namespace qm::integrations

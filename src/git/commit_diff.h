#pragma once
// The text that describes what the next commit would take, for writing a
// commit message: git's patch text and, in mode "all", each untracked file's
// name and text, within 24000 bytes and never cut inside a character.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::git {

inline constexpr size_t kCommitDiffBudget = 24000;

// The text cut to at most `budget` bytes, moved back to a character boundary.
std::string_view cut_to_budget(std::string_view text, size_t budget = kCommitDiffBudget);

// Whether an untracked file's name suggests a secret (keys, certificates,
// credentials files): only its header line is sent.
bool looks_like_secret(std::string_view path);

// Holds GitOperationLock while it collects. Fails with "no-repo", "Unknown
// commit mode", "No changes in the selected commit mode.", the runner's
// sentence or the system's text.
Result<std::string> collect_commit_diff(const std::filesystem::path& root, const std::string& mode);

}  // namespace qm::git

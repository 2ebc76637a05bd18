#pragma once
// Commit messages drafted by AI: the selected agent CLI in one tool-less run,
// or else the built-in agent's API provider in one request (Anthropic
// Messages or OpenAI-compatible chat completions). Always the same
// instructions and the same diff text; nothing is kept between calls.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::agent {

// The instructions, 12 lines joined by line feeds, no final line feed.
std::string_view commit_message_prompt();

inline constexpr const char* kDefaultCommitBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kDefaultCommitModel = "gpt-4o-mini";

// One request to the provider. `key` empty: no key header. `key_is_placeholder`:
// the key is the stand-in for a keyless local provider, no secret.
Result<std::string> request_commit_message(std::string_view base_url, const std::string& model,
                                           const std::optional<std::string>& key, bool anthropic,
                                           const std::string& diff, bool key_is_placeholder = false);

// The body of the command git_summarize: root a folder in the repository,
// mode "staged", "tracked" or "all".
Result<std::string> git_summarize(const std::string& root, const std::string& mode);

}  // namespace qm::agent

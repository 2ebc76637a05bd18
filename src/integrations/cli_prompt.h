#pragma once
// One short text answer from an AI service's CLI (Claude Code, Codex, Gemini
// CLI): a fixed tool-less command line per CLI, a fresh private temporary
// working folder, the prompt on standard input, a 90-second limit, and the
// reply taken from the CLI's JSON output. Claude Code runs only with the
// user's API billing consent and an Anthropic API key, in a cleared environment.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "integrations/integrations_record.h"
#include "platform/process.h"

namespace qm::integrations {

// The reply, trimmed, 1 to 4000 bytes; or the sentence for the page.
Result<std::string> run_cli_prompt(std::string_view id, const AiRuntime& runtime, std::string prompt,
                                   const std::optional<std::string>& acknowledgement);

// Whether an automatic Claude Code run may start: the typed acknowledgement
// is exactly "I understand", or (none typed) the stored consent is for this
// very runtime; then an Anthropic API key must be set.
Status check_claude_api_use(const AiRuntime& runtime, const std::optional<std::string>& acknowledgement);

// ANTHROPIC_API_KEY is set, UTF-8, and not blank.
bool has_anthropic_api_key();

// Clears the command's environment down to the variables a Claude Code run
// needs, with the key; "ANTHROPIC_API_KEY is required for automatic Claude
// integration." (nothing changed) when the key is gone.
Status claude_api_env(ProcessSpec& command);

// The user message for a failed Gemini CLI run, from its output text.
std::string gemini_failure_message(std::string_view output);

// The replies as each CLI writes them (exit code 0). Claude Code and Gemini CLI
// can fail with their sentences; an empty optional is an empty reply.
Result<std::string> claude_reply(std::string_view output);
std::string codex_reply(std::string_view output);
Result<std::string> gemini_reply(std::string_view output);

}  // namespace qm::integrations

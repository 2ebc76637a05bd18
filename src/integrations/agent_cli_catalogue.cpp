/*
 * Holds the table of known agent CLIs as compile-time data and hands it out as a read-only span.
 * Detection walks the rows to look for installed programs, while recognition joins them to its own
 * table by id and compares their package names with script paths.
 */
#include "integrations/agent_cli_catalogue.h"

#include <array>

namespace qm::integrations {

namespace {
// The id, not the command, is the key: "cursor" runs "cursor-agent" and "continue" runs "cn".
// detect_agent_clis compares ids with "claude" and "codex", and caller_agents matches them exactly
// to fetch a name, so a changed id must be changed there too. The array size must follow the row
// count, because too few rows still compile and leave blank ones at the end.
constexpr std::array<AgentCliSpec, 36> kCatalogue = {{
    {"pi", "Pi", "pi", "@earendil-works/pi-coding-agent"},
    {"claude", "Claude Code", "claude", "@anthropic-ai/claude-code"},
    {"codex", "Codex", "codex", "@openai/codex"},
    {"qwen", "Qwen Code", "qwen", "@qwen-code/qwen-code"},
    {"gemini", "Gemini CLI", "gemini", "@google/gemini-cli"},
    {"opencode", "OpenCode", "opencode", "opencode-ai"},
    {"droid", "Droid", "droid", ""},
    {"cursor", "Cursor CLI", "cursor-agent", ""},
    {"copilot", "GitHub Copilot", "copilot", "@github/copilot"},
    {"amp", "Amp", "amp", "@sourcegraph/amp"},
    {"kimi", "Kimi Code", "kimi", ""},
    {"kiro", "Kiro CLI", "kiro-cli", ""},
    {"auggie", "Auggie", "auggie", "@augmentcode/auggie"},
    {"cline", "Cline", "cline", "cline"},
    {"kilo", "Kilo Code", "kilo", "@kilocode/cli"},
    {"continue", "Continue", "cn", "@continuedev/cli"},
    {"crush", "Crush", "crush", "@charmland/crush"},
    {"codebuff", "Codebuff", "codebuff", "codebuff"},
    {"letta", "Letta Code", "letta", "@letta-ai/letta-code"},
    {"commandcode", "Command Code", "commandcode", "command-code"},
    {"grok", "Grok Build", "grok", "@xai-official/grok"},
    {"junie", "Junie", "junie", "@jetbrains/junie-cli"},
    {"openclaw", "OpenClaw", "openclaw", "openclaw"},
    {"qodo", "Qodo Command", "qodo", "@qodo/command"},
    {"vibe", "Mistral Vibe", "vibe", ""},
    {"trae", "Trae Agent", "trae-cli", ""},
    {"aider", "Aider", "aider", ""},
    {"openhands", "OpenHands", "openhands", ""},
    {"gptme", "gptme", "gptme", ""},
    {"plandex", "Plandex", "plandex", ""},
    {"hermes", "Hermes Agent", "hermes", ""},
    {"omp", "Oh My Pi", "omp", "@oh-my-pi/pi-coding-agent"},
    {"codewhale", "Codewhale", "codewhale", "codewhale"},
    {"neovate", "Neovate Code", "neovate", "@neovate/code"},
    {"strix", "Strix", "strix", ""},
    {"interpreter", "Open Interpreter", "interpreter", ""},
}};
}  // namespace

// The table is static, so the span and the views in it stay valid for the whole run.
std::span<const AgentCliSpec> agent_cli_catalogue() { return kCatalogue; }

}  // namespace qm::integrations

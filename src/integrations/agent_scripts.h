#pragma once
// The texts we write into agents' folders. The two sh stubs are fixed but for
// the helper's absolute path, so moving the program rewrites them; the
// opencode plug-in and pi extension are fixed constants.
//
// The stubs hand their work to quillmere-agent-helper (beside the program):
//   hooks/quillmere-session.sh <agent>   → helper session-hook <agent>
//   hooks/quillmere-statusline.sh        → helper statusline-relay <hooks folder>
// They print nothing of their own and exit 0. Without the helper the session
// stub does nothing and the relay stub still runs the user's chained command.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::integrations {

inline constexpr std::string_view kSessionStubName = "quillmere-session.sh";
inline constexpr std::string_view kStatuslineStubName = "quillmere-statusline.sh";
inline constexpr std::string_view kAgentHelperName = "quillmere-agent-helper";

// POSIX single-quoted: every byte kept, "'" as '\''.
std::string sh_quote(std::string_view text);

// The helper beside the running executable.
std::filesystem::path agent_helper_path();

std::string session_stub_text(const std::filesystem::path& helper);
std::string statusline_stub_text(const std::filesystem::path& helper);

extern const std::string_view kOpencodePlugin;      // "quillmere-session.js"
extern const std::string_view kOpencodeTuiReexport;  // "quillmere-session/tui.js"
extern const std::string_view kPiExtension;          // "extensions/quillmere-session.ts"

}  // namespace qm::integrations

/*
 * Answers questions about the command line of a terminal launch and derives new ones from it:
 * whether it switches off permission prompts, which plain shell can stand in for it, and which
 * arguments resume an agent session. The two derivations first unwrap the launch to the inner
 * program, let a caller's callback decide whether that is an agent, and then rebuild arguments
 * around the original wrapper. Separately, it computes the PATH value for a terminal from a
 * launcher folder. The source of that folder is the one piece of shared state here, guarded by a
 * mutex and read anew on each request.
 */
#include "terminal/launch_args.h"

#include <filesystem>
#include <mutex>

#include "core/paths.h"
#include "core/text.h"
#include "core/unicode_text.h"

namespace qm::terminal {

namespace {


// The views point into the strings of `command_line`, which must outlive the result. Splitting
// inside each element exposes words of a nested command: the single element "claude '--yolo';"
// gives claude and --yolo. A piece made only of quotes and semicolons is dropped.
std::vector<std::string_view> command_words(std::span<const std::string> command_line) {
  std::vector<std::string_view> words;
  for (const std::string& element : command_line) {
    for (std::string_view piece : split_unicode_white_space(element)) {
      size_t begin = piece.find_first_not_of("\"';");
      if (begin == std::string_view::npos) continue;
      size_t end = piece.find_last_not_of("\"';");
      words.push_back(piece.substr(begin, end - begin + 1));
    }
  }
  return words;
}

std::mutex g_launcher_source_mutex;
std::function<std::optional<std::string>()> g_launcher_source;

}  // namespace

// Both separators count, and the suffixes go before lower-casing: "C:\bin\Claude.cmd.exe" loses
// ".exe", then ".cmd", and gives "claude".
std::string command_base_name(std::string_view word) {
  size_t slash = word.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  while (name.ends_with(".exe")) name.remove_suffix(4);
  while (name.ends_with(".cmd")) name.remove_suffix(4);
  return ascii_lower(name);
}

bool has_permission_bypass(std::span<const std::string> command_line) {
  std::vector<std::string_view> words = command_words(command_line);
  // Short flags such as -f and -y mean other things to other programs, so they count only beside
  // the agent they belong to. The names are collected in a pass of their own because the flag loop
  // needs them whatever the word order.
  bool beside_cursor_agent = false, beside_gemini_or_qwen = false;
  for (std::string_view w : words) {
    std::string base = command_base_name(w);
    beside_cursor_agent |= base == "cursor-agent";
    beside_gemini_or_qwen |= base == "gemini" || base == "qwen";
  }
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    std::string_view next = i + 1 < words.size() ? words[i + 1] : std::string_view();
    bool has_next = i + 1 < words.size();
    if (w == "--yolo" || w == "--allow-all-tools" || w == "--dangerously-skip-permissions" ||
        w == "--dangerously-bypass-approvals-and-sandbox" || w == "--permission-mode=bypassPermissions" ||
        w == "--approval-mode=yolo" || w == "--ask-for-approval=never" || w == "-a=never") {
      return true;
    }
    // The same settings written as two words, flag and value; the joined "=" spellings are matched
    // above.
    if (has_next && ((w == "--permission-mode" && next == "bypassPermissions") ||
                     (w == "--approval-mode" && next == "yolo") ||
                     ((w == "--ask-for-approval" || w == "-a") && next == "never"))) {
      return true;
    }
    if ((w == "--force" || w == "-f") && beside_cursor_agent) return true;
    if (w == "-y" && beside_gemini_or_qwen) return true;
  }
  return false;
}

// The folder goes last, so programs in the inherited entries are still found first. With the
// folder "/opt/q", "/usr/bin" becomes "/usr/bin:/opt/q", while "/usr/bin:/opt/q/" stays as it is
// because trailing slashes of an entry are ignored in the comparison.
std::string terminal_path_value(std::string_view inherited_path, const std::optional<std::string>& launcher_folder) {
  if (!launcher_folder) return std::string(inherited_path);
  if (inherited_path.empty()) return *launcher_folder;
  std::string_view rest = inherited_path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    while (entry.ends_with('/')) entry.remove_suffix(1);
    if (entry == *launcher_folder) return std::string(inherited_path);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::string(inherited_path) + ":" + *launcher_folder;
}

void set_launcher_folder_source(std::function<std::optional<std::string>()> source) {
  std::lock_guard lock(g_launcher_source_mutex);
  g_launcher_source = std::move(source);
}

std::optional<std::string> launcher_folder() {
  std::function<std::optional<std::string>()> source;
  {
    // Only the copy is made under the lock. The source runs after it is released, so a slow source
    // blocks no one and one that calls set_launcher_folder_source does not deadlock.
    std::lock_guard lock(g_launcher_source_mutex);
    source = g_launcher_source;
  }
  return source ? source() : std::nullopt;
}

std::string terminal_path_value(std::string_view inherited_path) {
  return terminal_path_value(inherited_path, launcher_folder());
}

// The stem drops one extension, so "bash.exe" counts as bash. For the agent id "pi", cmd is not
// taken as a shell.
bool is_shell_program(std::string_view program, std::string_view agent_id) {
  std::filesystem::path path{std::string(program)};
  if (!path.has_filename()) return false;
  // ASCII lower-casing decides the same as Unicode lower-casing here: no other
  // character lower-cases to a single letter of these names.
  std::string stem = ascii_lower(path.stem().string());
  if (stem == "cmd") return agent_id != "pi";
  return stem == "sh" || stem == "zsh" || stem == "bash" || stem == "fish" || stem == "pwsh" || stem == "powershell";
}

// Compares whole arguments without regard to ASCII case, so "-Command" matches.
bool has_shell_command_flag(std::span<const std::string> args) {
  for (const std::string& a : args) {
    std::string lower = ascii_lower(a);
    if (lower == "-c" || lower == "/c" || lower == "/k" || lower == "-file" || lower == "-command" ||
        lower == "-encodedcommand" || lower == "-commandwithargs") {
      return true;
    }
  }
  return false;
}

std::string fallback_shell() {
  if (auto shell = env_var("SHELL"); shell && !shell->empty()) return *shell;
  return "/bin/sh";
}

// The order of the checks decides. An agent launch becomes its wrapping shell with the prefix
// arguments, or the fallback shell when there is no such prefix. For anything else a wrapped shell
// is kept only on request, a shell given a command to run answers nullopt, and a bare shell is
// returned with its arguments unchanged.
std::optional<ProfileCli> plain_shell_launch(std::string_view program, std::span<const std::string> args,
                                             bool keep_wrapped_shell, const IdentifyAgentCli& identify_agent_cli) {
  std::optional<ProfileCli> inner = unwrap_launch(program, args);
  if (!inner) return std::nullopt;
  std::optional<std::vector<std::string>> prefix = shell_prefix_args(program, args);

  std::vector<std::string> inner_line;
  inner_line.reserve(inner->args.size() + 1);
  inner_line.push_back(inner->program);
  inner_line.insert(inner_line.end(), inner->args.begin(), inner->args.end());
  if (identify_agent_cli && identify_agent_cli(inner->program, inner->program, inner_line)) {
    if (prefix) return ProfileCli{std::string(program), std::move(*prefix)};
    return ProfileCli{fallback_shell(), {}};
  }
  if (keep_wrapped_shell && prefix) return ProfileCli{std::string(program), std::move(*prefix)};
  if (has_shell_command_flag(args)) return std::nullopt;
  if (is_shell_program(program, "shell")) {
    return ProfileCli{std::string(program), std::vector<std::string>(args.begin(), args.end())};
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> build_resume_args(std::string_view program, std::span<const std::string> args,
                                                          const AgentResume& resume,
                                                          const ProgramIsAgent& program_is_agent) {
  std::optional<ProfileCli> inner = unwrap_launch(program, args);
  if (!inner || !program_is_agent) return std::nullopt;
  AgentMatch match = program_is_agent(resume.agent_id, *inner);
  // The count comes from the callback; a value beyond the arguments would put the end of the
  // copied range below out of bounds.
  if (!match.is_agent || match.leading_args > inner->args.size()) return std::nullopt;

  // Only the leading arguments survive and the resume groups replace the rest: with cli.js,
  // --model, x, a count of 1 and the group --resume, id, the result is cli.js, --resume, id.
  std::vector<std::string> new_inner(inner->args.begin(),
                                     inner->args.begin() + static_cast<ptrdiff_t>(match.leading_args));
  for (const auto& group : resume.groups) new_inner.insert(new_inner.end(), group.begin(), group.end());

  if (auto flag = find_encoded_command_flag(args)) {
    // The encoded value carries the program and its arguments together, so it is encoded anew and
    // swapped in right after the flag. Arguments before the flag and after the old value keep
    // their places.
    auto encoded = encode_powershell_launch(inner->program, new_inner);
    if (!encoded) return std::nullopt;
    std::vector<std::string> out(args.begin(), args.begin() + static_cast<ptrdiff_t>(*flag) + 1);
    out.push_back(std::move(*encoded));
    out.insert(out.end(), args.begin() + static_cast<ptrdiff_t>(*flag) + 2, args.end());
    return out;
  }
  for (size_t c = 0; c < args.size(); ++c) {
    if (args[c] != "-c") continue;
    // unwrap_launch already checked that a wrapper script, the shell path and the program follow.
    std::vector<std::string> out(args.begin(), args.begin() + static_cast<ptrdiff_t>(c) + 4);
    out.insert(out.end(), new_inner.begin(), new_inner.end());
    return out;
  }
  return new_inner;
}

}  // namespace qm::terminal

/*
 * Turns a parsed report into the arguments, or the typed shell line, that continue an agent's
 * session. agent_resume_args finds the agent's row in resume_specs, checks the session reference,
 * then adds groups in a fixed order: resume flag with reference, permission mode, carried-over
 * launch flags. drop_unasked_bypass filters these groups and has to run before
 * resume_command_line, which only joins and quotes them. Both treat the first group specially, so
 * it must stay in front.
 */
#include "sessions/session_resume.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <span>

#include "core/text.h"
#include "core/unicode_text.h"
#include "integrations/agent_cli_catalogue.h"
#include "terminal/terminal_snapshot.h"

namespace qm::sessions {
namespace {

// How a flag takes its value: none, one from `choices`, or text that is_free_value accepts. A bad
// OneOf value loses that flag alone; a bad Free value stops the whole resume.
enum class FlagValue { Switch, OneOf, Free };

struct ResumeFlagRule {
  std::string_view agent;
  std::string_view reported;
  // Aliases share one emitted spelling, so flag_groups can spot a repeat under another name: pi's
  // "-t" and "--tools" both come out as "--tools".
  std::string_view emitted;
  FlagValue value;
  std::span<const std::string_view> choices = {};
};

constexpr std::string_view kCursorModes[] = {"plan", "ask"};
constexpr std::string_view kCursorSandbox[] = {"enabled", "disabled"};
constexpr std::string_view kGeminiApproval[] = {"default", "auto_edit", "yolo", "plan"};
constexpr std::string_view kQwenApproval[] = {"plan", "default", "auto-edit", "auto", "yolo"};

const ResumeFlagRule kResumeFlagRules[] = {
    {"pi", "--tools", "--tools", FlagValue::Free},
    {"pi", "-t", "--tools", FlagValue::Free},
    {"pi", "--exclude-tools", "--exclude-tools", FlagValue::Free},
    {"pi", "-xt", "--exclude-tools", FlagValue::Free},
    {"pi", "--no-tools", "--no-tools", FlagValue::Switch},
    {"pi", "-nt", "--no-tools", FlagValue::Switch},
    {"pi", "--no-builtin-tools", "--no-builtin-tools", FlagValue::Switch},
    {"pi", "-nbt", "--no-builtin-tools", FlagValue::Switch},
    {"pi", "--no-mcp", "--no-mcp", FlagValue::Switch},
    {"pi", "--plan", "--plan", FlagValue::Switch},
    {"cursor", "--force", "--force", FlagValue::Switch},
    {"cursor", "-f", "--force", FlagValue::Switch},
    {"cursor", "--yolo", "--force", FlagValue::Switch},
    {"cursor", "--mode", "--mode", FlagValue::OneOf, kCursorModes},
    {"cursor", "--plan", "--mode", FlagValue::Switch},
    {"cursor", "--sandbox", "--sandbox", FlagValue::OneOf, kCursorSandbox},
    {"gemini", "--yolo", "--yolo", FlagValue::Switch},
    {"gemini", "-y", "--yolo", FlagValue::Switch},
    {"gemini", "--approval-mode", "--approval-mode", FlagValue::OneOf, kGeminiApproval},
    {"qwen", "--yolo", "--yolo", FlagValue::Switch},
    {"qwen", "-y", "--yolo", FlagValue::Switch},
    {"qwen", "--approval-mode", "--approval-mode", FlagValue::OneOf, kQwenApproval},
};

// Beyond this count no flag is looked at: pi gets no resume, the other agents resume without their
// flags.
constexpr size_t kMaxFlags = 32;
constexpr size_t kMaxPiPathBytes = 4096;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "read,bash" passes, while a space, a quote or a non-ASCII byte fails. A leading '-' is refused
// because the value could be taken for another flag.
bool is_free_value(std::string_view v) {
  if (v.empty() || v.size() > 512 || v.front() == '-') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || std::string_view("@*,-./:_").find(c) != std::string_view::npos;
  });
}

bool is_existing_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool is_absolute(const std::string& path) { return std::filesystem::path(path).is_absolute(); }

// Tests decoded code points, not bytes: U+0080 to U+009F are controls, but the same byte values
// occur inside ordinary letters, such as U+00C0, stored as C3 80. Bytes that do not decode are
// stepped over.
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8_at(text, i);
    if (c.valid && (c.code_point <= 0x1F || (c.code_point >= 0x7F && c.code_point <= 0x9F))) return true;
    i += c.length;
  }
  return false;
}

// An unknown mode or agent gives nothing, which leaves the mode out but does not stop the resume.
// For the bypass, claude and codex get a switch of its own, while grok takes it as a
// --permission-mode value.
std::optional<std::vector<std::string>> permission_group(std::string_view agent, std::string_view mode) {
  auto in = [&](std::initializer_list<std::string_view> modes) {
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
  };
  if (agent == "claude") {
    if (in({"plan", "auto", "manual", "default", "dontAsk", "acceptEdits"}))
      return std::vector<std::string>{"--permission-mode", std::string(mode)};
    if (mode == "bypassPermissions") return std::vector<std::string>{"--dangerously-skip-permissions"};
  } else if (agent == "grok") {
    if (in({"auto", "plan", "default", "bypassPermissions"}))
      return std::vector<std::string>{"--permission-mode", std::string(mode)};
  } else if (agent == "codex") {
    if (mode == "bypassPermissions") return std::vector<std::string>{"--dangerously-bypass-approvals-and-sandbox"};
  }
  return std::nullopt;
}

const ResumeFlagRule* find_flag_rule(std::string_view agent, std::string_view reported) {
  for (const auto& rule : kResumeFlagRules)
    if (rule.agent == agent && rule.reported == reported) return &rule;
  return nullptr;
}

// The carried-over flag groups; nothing when a flag that can't be restored
// exactly must stop the resume.
std::optional<std::vector<std::vector<std::string>>> flag_groups(std::string_view agent,
                                                                 const std::vector<std::string>& flags) {
  std::vector<std::vector<std::string>> groups;
  if (flags.size() > kMaxFlags) {
    if (agent == "pi") return std::nullopt;
    return groups;
  }
  for (size_t i = 0; i < flags.size(); ++i) {
    std::string_view element = flags[i];
    std::string_view name = element;
    std::optional<std::string_view> value;
    if (size_t eq = element.find('='); eq != std::string_view::npos) {
      name = element.substr(0, eq);
      value = element.substr(eq + 1);
    }
    const ResumeFlagRule* rule = find_flag_rule(agent, name);
    if (!rule) continue;

    std::vector<std::string> group;
    switch (rule->value) {
      case FlagValue::Switch:
        // A switch with a value, such as "--yolo=false", is dropped: emitting it bare could turn
        // on what was turned off. This `continue` goes to the next flag of the loop.
        if (value) continue;
        group = {std::string(rule->emitted)};
        // Cursor's "--plan" is the one switch emitted as "--mode", so it becomes "--mode plan".
        if (rule->emitted == "--mode") group.push_back("plan");
        break;
      case FlagValue::OneOf:
        if (!value) {
          if (i + 1 >= flags.size()) return groups;
          value = flags[++i];
        }
        if (std::find(rule->choices.begin(), rule->choices.end(), *value) == rule->choices.end()) continue;
        group = {std::string(rule->emitted), std::string(*value)};
        break;
      case FlagValue::Free:
        if (!value) {
          // The Free flags are pi's tool lists; losing one would resume the session with a
          // different set of tools.
          if (i + 1 >= flags.size()) return std::nullopt;
          value = flags[++i];
        }
        if (!is_free_value(*value)) return std::nullopt;
        group = {std::string(rule->emitted), std::string(*value)};
        break;
    }
    // The last occurrence of a flag wins, in its own position.
    std::erase_if(groups, [&](const auto& g) { return g.front() == group.front(); });
    // For pi, "-t read --no-mcp --tools=bash" first gives {--tools, read} and {--no-mcp}; the last
    // flag then erases the first group, leaving {--no-mcp} and {--tools, bash}.
    groups.push_back(std::move(group));
  }
  return groups;
}

bool is_unquoted_word(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return is_ascii_alpha(c) || c == '-' || c == '_'; });
}

}  // namespace

std::span<const ResumeSpec> resume_specs() {
  struct Row {
    std::string_view id, resume_flag;
  };
  static constexpr Row kRows[] = {
      {"pi", "--session"},  {"opencode", "--session"}, {"droid", "--resume"}, {"claude", "--resume"},
      {"codex", "resume"},  {"gemini", "--resume"},    {"qwen", "--resume"},  {"copilot", "--session-id"},
      {"cursor", "--resume"}, {"grok", "--resume"},
  };
  // Built on first use and never freed, so pointers from find_resume_spec stay valid until exit.
  // The specs hold views of the catalogue's text, which must live as long. An agent absent from
  // the catalogue gets no spec and cannot be resumed.
  static const auto* specs = [] {
    auto* out = new std::vector<ResumeSpec>;
    for (const auto& row : kRows)
      for (const auto& cli : integrations::agent_cli_catalogue()) {
        if (cli.id != row.id) continue;
        // "@scope/tool" gives "tool". Without a '/', rfind returns npos, npos + 1 wraps to 0 and
        // the whole name is kept.
        std::string_view package = cli.package.substr(cli.package.rfind('/') + 1);
        out->push_back({row.id, cli.command, package.empty() ? cli.command : package, row.resume_flag});
      }
    return out;
  }();
  return *specs;
}

const ResumeSpec* find_resume_spec(std::string_view agent_id) {
  for (const auto& spec : resume_specs())
    if (spec.id == agent_id) return &spec;
  return nullptr;
}

std::optional<AgentResume> agent_resume_args(const Report& report) {
  if (!terminal::is_valid_restore_reference(report.id)) return std::nullopt;
  const ResumeSpec* spec = find_resume_spec(report.agent);
  if (!spec) return std::nullopt;

  std::string reference = report.id;
  if (spec->id == "claude") {
    // The transcript is written with the first message: without it there is nothing to resume.
    if (report.path && is_absolute(*report.path) && !is_existing_file(*report.path)) return std::nullopt;
  } else if (spec->id == "pi") {
    // This path goes on the command line in place of the id. Control characters are refused
    // because they could act as key presses when the line is typed into a shell.
    if (!report.path || !is_absolute(*report.path) || !is_existing_file(*report.path) ||
        report.path->size() > kMaxPiPathBytes || has_control_character(*report.path)) {
      return std::nullopt;
    }
    reference = *report.path;
  }

  AgentResume resume{.agent = std::string(spec->id), .program = std::string(spec->program), .groups = {}};
  resume.groups.push_back({std::string(spec->resume_flag), std::move(reference)});
  if (report.permission_mode) {
    if (auto group = permission_group(spec->id, *report.permission_mode)) resume.groups.push_back(std::move(*group));
  }
  auto flags = flag_groups(spec->id, report.flags);
  if (!flags) return std::nullopt;
  for (auto& g : *flags) resume.groups.push_back(std::move(g));
  return resume;
}

// Elements are split at white space because one may hold several words; "--sandbox disabled" is
// then found whether it came as one element or two.
bool launch_asks_bypass(const std::vector<std::string>& command_line) {
  if (terminal::has_permission_bypass(command_line)) return true;
  // cursor-agent's "--sandbox disabled" lifts its sandbox, which the shared check does not name.
  std::vector<std::string_view> words;
  for (const auto& element : command_line)
    for (std::string_view w : split_unicode_white_space(element)) words.push_back(w);
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--sandbox=disabled") return true;
    if (words[i] == "--sandbox" && i + 1 < words.size() && words[i + 1] == "disabled") return true;
  }
  return false;
}

// Puts the program before the group to form a small command line, so groups and launches are
// judged by the same check.
bool is_bypass_group(const AgentResume& resume, const std::vector<std::string>& group) {
  std::vector<std::string> words{resume.program};
  words.insert(words.end(), group.begin(), group.end());
  return launch_asks_bypass(words);
}

void drop_unasked_bypass(AgentResume& resume, bool launch_asks) {
  if (launch_asks || resume.groups.size() < 2) return;
  // The first group is the resume flag and the session reference, checked already.
  std::vector<std::vector<std::string>> kept{resume.groups.front()};
  // is_bypass_group reads only `program` from the resume, so moving groups out during the loop
  // does not disturb it.
  for (size_t i = 1; i < resume.groups.size(); ++i)
    if (!is_bypass_group(resume, resume.groups[i])) kept.push_back(std::move(resume.groups[i]));
  resume.groups = std::move(kept);
}

// The stem is lower-cased but `program_name` is compared as given, so it must be lower case to
// match: "/opt/Claude.exe" gives "claude".
terminal::AgentMatch program_is_agent(std::string_view program_name, const terminal::ProfileCli& command) {
  std::filesystem::path program(command.program);
  std::string stem = ascii_lower(to_lossy_utf8(program.stem().string()));
  if (stem == program_name) return {.is_agent = true, .leading_args = 0};
  const ResumeSpec* spec = nullptr;
  for (const auto& s : resume_specs())
    if (s.program == program_name) spec = &s;
  if (!spec) return {};
  // For a script launch, one part of the first argument's path must equal the package name:
  // "/lib/node_modules/tool/cli.js" matches "tool". That argument belongs to the launch, hence one
  // leading argument.
  if (!command.args.empty() && (stem == "node" || stem == "bun")) {
    std::string package = ascii_lower(spec->package);
    for (const auto& part : std::filesystem::path(command.args.front())) {
      if (ascii_lower(to_lossy_utf8(part.string())) == package) return {.is_agent = true, .leading_args = 1};
    }
    return {.is_agent = false, .leading_args = 1};
  }
  return {};
}

std::string quote_shell_arg(std::string_view text, bool powershell_quoting) {
  std::string out = "'";
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      // Nothing can be escaped inside POSIX single quotes, so the quote is closed, an escaped one
      // added and a new one opened: it's becomes 'it'\''s'.
      out += powershell_quoting ? "''" : "'\\''";
      ++i;
      continue;
    }
    // U+2018 to U+201B: E2 80 98..9B, which PowerShell also reads as quotes.
    if (powershell_quoting && i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      out.append(text.substr(i, 3));
      out.append(text.substr(i, 3));
      i += 3;
      continue;
    }
    out += text[i++];
  }
  out += "'";
  return out;
}

std::optional<std::string> resume_command_line(const AgentResume& resume, bool powershell_quoting) {
  if (resume.groups.empty()) return std::nullopt;
  std::string line = resume.program;
  for (size_t g = 0; g < resume.groups.size(); ++g) {
    const auto& group = resume.groups[g];
    line += " " + group.front();
    if (group.size() < 2) continue;
    const std::string& value = group[1];
    line += " ";
    // The session reference is quoted whatever it holds. Later values go bare only if made of
    // ASCII letters, '-' and '_': "acceptEdits" stays bare, "read,bash" is quoted.
    line += g == 0 || !is_unquoted_word(value) ? quote_shell_arg(value, powershell_quoting) : value;
  }
  return line;
}

std::optional<std::string> resume_command_line(const Report& report, bool powershell_quoting) {
  auto resume = agent_resume_args(report);
  if (!resume) return std::nullopt;
  return resume_command_line(*resume, powershell_quoting);
}

}  // namespace qm::sessions

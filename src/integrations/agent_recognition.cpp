/*
 * Tells which agent a process or a client label belongs to. caller_agents is the list of agents
 * that can be answered, joined once to the catalogue for display names. identify_agent_cli tries
 * the cheapest evidence first: the process and executable names, then, for a JavaScript runtime,
 * the file name of the script it runs, and last the npm package folders in the script's path.
 * Labels take their own route, by text patterns. In these searches the first matching row wins, so
 * row order matters.
 */
#include "integrations/agent_recognition.h"

#include "core/text.h"
#include "integrations/agent_cli_catalogue.h"

namespace qm::integrations {
namespace {

// Expects lower-case text: "claude.exe" becomes "claude", but "claude.EXE" would be left as it is.
std::string_view strip_exe(std::string_view lowered) {
  if (lowered.size() > 3 && lowered.ends_with(".exe")) lowered.remove_suffix(4);
  return lowered;
}

// Returns one piece more than there are separators, so the result is never empty and back() may be
// called on it. "/a" gives "" and "a".
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find_first_of(separators, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

bool is_table_id(std::string_view id) {
  for (const auto& row : caller_agents())
    if (row.id == id) return true;
  return false;
}

// The agent whose npm package's folders occur in a row in the script's path, before its file name.
std::optional<std::string> find_agent_package(const std::vector<std::string_view>& pieces,
                                              const std::vector<AgentPackage>& packages) {
  for (const auto& row : packages) {
    // The catalogue also holds agents that caller_agents lacks, such as "cline"; their packages
    // are passed over. An empty package name would otherwise be compared as one empty folder,
    // which the leading "/" of an absolute path produces.
    if (row.npm_package.empty() || !is_table_id(row.id)) continue;
    auto wanted = split_any(row.npm_package, "/");
    // One piece more than the package is needed, for the file name after it.
    if (wanted.size() + 1 > pieces.size()) continue;
    // Anywhere among the folders, so long as the run ends before the file name.
    for (size_t first = 0; first + wanted.size() < pieces.size(); ++first) {
      // For "/x/node_modules/@openai/codex/bin/codex.js" the pieces are "", "x", "node_modules",
      // "@openai", "codex", "bin" and "codex.js"; "@openai/codex" matches at first = 3.
      bool all = true;
      for (size_t i = 0; i < wanted.size() && all; ++i) all = ascii_iequals(pieces[first + i], wanted[i]);
      if (all) return row.id;
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<CallerAgentSpec>& caller_agents() {
  // Names come from the agent CLI catalogue unless the gateway shows its own.
  struct Row {
    std::string_view id;
    std::vector<std::string_view> label_patterns;
    std::string_view own_name = {};
  };
  // Built on first use and never freed, so references to the rows stay valid even during shutdown.
  static const auto* rows = [] {
    const Row table[] = {
        {"pi", {"pi-coding-agent", "pi-mcp-adapter"}},
        {"claude", {"claude"}},
        {"codex", {"codex"}},
        {"qwen", {"qwen"}},
        {"gemini", {"gemini"}},
        {"opencode", {"opencode"}, "opencode"},
        {"droid", {"droid", "factory"}},
        {"cursor", {"cursor"}},
        {"copilot", {"copilot"}, "GitHub Copilot CLI"},
        {"grok", {"grok"}, "Grok"},
        {"amp", {"ampcode"}},
        {"kimi", {"kimi"}},
        {"kiro", {"kiro"}},
        {"auggie", {"auggie", "augment"}},
    };
    auto* out = new std::vector<CallerAgentSpec>;
    for (const auto& row : table) {
      // An own name wins over the catalogue's: grok shows as "Grok", not "Grok Build", while
      // claude has none and becomes "Claude Code".
      std::string_view name = row.own_name;
      for (const auto& spec : agent_cli_catalogue())
        if (name.empty() && spec.id == row.id) name = spec.name;
      out->push_back({row.id, name, row.label_patterns});
    }
    return out;
  }();
  return *rows;
}

// Agents without an npm package, such as droid and kimi, are kept with an empty one, so the rows
// line up with caller_agents.
std::vector<AgentPackage> caller_agent_packages() {
  std::vector<AgentPackage> out;
  for (const auto& row : caller_agents()) {
    std::string package;
    for (const auto& spec : agent_cli_catalogue())
      if (spec.id == row.id) package = spec.package;
    out.push_back({std::string(row.id), std::move(package)});
  }
  return out;
}

const std::vector<AgentPackage>& agent_packages() {
  static const auto* rows = [] {
    auto* out = new std::vector<AgentPackage>;
    for (const auto& spec : agent_cli_catalogue())
      out->push_back({std::string(spec.id), std::string(spec.package)});
    return out;
  }();
  return *rows;
}

// The id must be lower case, since only the name is lowered. What follows the id has to be a known
// ending: "Codex.exe", "cursor-agent" and "codex-x86_64" match, but "pip" does not match "pi",
// because "p" is left over.
bool agent_name_matches(std::string_view name, std::string_view id) {
  std::string lowered = ascii_lower(name);
  std::string_view n = strip_exe(lowered);
  if (!n.starts_with(id)) return false;
  std::string_view rest = n.substr(id.size());
  return rest.empty() || rest == "-cli" || rest == "-code" || rest == "-agent" || rest.starts_with("-x86") ||
         (rest.size() >= 6 && rest.starts_with("-aarch"));
}

std::optional<std::string> agent_display_name(std::string_view id) {
  for (const auto& row : caller_agents())
    if (row.id == id) return std::string(row.display_name);
  return std::nullopt;
}

std::optional<std::string> agent_from_client_label(std::string_view label) {
  std::string lowered = ascii_lower(label);
  // "pi" is too short to search for inside a label: "copilot" contains it. It must be the whole
  // label or stand before a "/", as in "pi/1.0".
  if (lowered == "pi" || lowered.starts_with("pi/")) return "pi";
  for (const auto& row : caller_agents())
    for (auto pattern : row.label_patterns)
      if (lowered.find(pattern) != std::string::npos) return std::string(row.id);
  return std::nullopt;
}

std::optional<std::string> identify_agent_cli(std::string_view name, std::string_view exe,
                                              const std::vector<std::string>& args,
                                              const std::vector<AgentPackage>& packages) {
  // Both separators are taken, so a Windows path yields its file name on any platform.
  size_t slash = exe.find_last_of("/\\");
  std::string_view exe_name = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
  for (const auto& row : caller_agents())
    if (agent_name_matches(name, row.id) || agent_name_matches(exe_name, row.id)) return std::string(row.id);

  std::string exe_lower = ascii_lower(exe_name), name_lower = ascii_lower(name);
  std::string_view e = strip_exe(exe_lower), n = strip_exe(name_lower);
  auto is_one_of = [](std::string_view v, std::initializer_list<std::string_view> set) {
    for (auto s : set)
      if (v == s) return true;
    return false;
  };
  // Beyond this point the answer comes from the script, which only these runtimes carry in their
  // arguments.
  if (!is_one_of(e, {"node", "bun", "deno"}) && !is_one_of(n, {"node", "bun", "deno"})) return std::nullopt;
  bool bun_like = is_one_of(e, {"bun", "deno"}) || is_one_of(n, {"bun", "deno"});
  // args[0] is the program itself, so a script needs at least a second argument.
  if (args.size() < 2) return std::nullopt;

  // Options whose value is the next argument. Without this list "node --title x cli.js" would take
  // "x" for the script. The "--title=x" form needs no entry, as it is skipped like other options.
  static const std::initializer_list<std::string_view> kValueOptions = {
      "-r", "--require", "--import", "--loader", "--title", "--env-file", "--env-file-if-exists",
      "--conditions", "--input-type", "--experimental-loader"};
  std::optional<std::string_view> script;
  bool run_skipped = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    // For bun and deno the first "run" is a subcommand; a second one, or one given to node, is
    // taken as the script.
    if (a == "run" && bun_like && !run_skipped) {
      run_skipped = true;
      continue;
    }
    // Inline code means there is no script file to judge by. The "-e" and "-p" prefixes also catch
    // code joined to the option, yet not "--env-file", whose second character is a dash.
    if (a == "-e" || a == "-p" || a == "--eval" || a == "--print" || a.starts_with("--eval=") ||
        a.starts_with("--print=") || a.starts_with("-e") || a.starts_with("-p"))
      return std::nullopt;
    if (is_one_of(a, kValueOptions)) {
      // Steps over the value. If the option came last, the loop ends with no script found.
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    script = a;
    break;
  }
  if (!script) return std::nullopt;

  auto pieces = split_any(*script, "/\\");
  std::string_view file = pieces.back();
  // Catches launchers named after the agent, as in "node /usr/bin/gemini". "gemini.js" does not
  // match here, since ".js" is no known ending, and goes on to the package search.
  for (const auto& row : caller_agents())
    if (agent_name_matches(file, row.id)) return std::string(row.id);
  std::string file_lower = ascii_lower(file);
  // Only script files are traced to a package; other files kept in a package's folders do not
  // count as the agent.
  if (!(file_lower.ends_with(".js") || file_lower.ends_with(".mjs") || file_lower.ends_with(".cjs") ||
        file_lower.ends_with(".ts")))
    return std::nullopt;
  return find_agent_package(pieces, packages);
}

std::optional<std::string> identify_agent_cli(std::string_view name, std::string_view exe,
                                              const std::vector<std::string>& args) {
  // Passes the packages of the whole catalogue; find_agent_package narrows them to the ids in
  // caller_agents.
  return identify_agent_cli(name, exe, args, agent_packages());
}

}  // namespace qm::integrations

/*
 * Turns the JSON an agent's hook receives on standard input into a small report of the running
 * session: agent, session id, folder, launch flags and permission mode. run_session_hook gathers
 * the environment, the payload and the earlier report, and session_report_for decides what the new
 * report says. At a session's start, or when the earlier report is about another session, the
 * agent is looked for among the parent processes; later hooks of the same session reuse what was
 * reported. The report file is thus the state shared between runs, and it is left as it was
 * whenever no new report results.
 */
#include "agent_helper/session_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/unicode_text.h"
#include "core/strict_json.h"
#include "framework/json_fwd.h"
#include "integrations/agent_cli_catalogue.h"
#include "integrations/agent_folders.h"
#include "platform/fd_io.h"
#include "platform/proc_info.h"

namespace qm::agent_helper {
using fw::json;

namespace {

// In bytes, and for reading the earlier report; writing does not check it.
constexpr size_t kReportLimit = 8192;
// The agents whose hooks we install report here.
const std::vector<std::string>& known_agents() {
  // Built on first use and deliberately not freed, so no destructor runs at exit.
  static const auto* ids = new std::vector<std::string>(integrations::hook_agent_ids());
  return *ids;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // ASCII letters alone change, whatever the locale; bytes of other characters pass through.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_known(std::string_view agent) {
  const auto& known = known_agents();
  return std::find(known.begin(), known.end(), agent) != known.end();
}

std::string base_name(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The file name without its last extension, lower case.
std::string stem(std::string_view path) {
  std::string name = base_name(path);
  size_t dot = name.rfind('.');
  // A leading dot is part of the name, so ".tool" stays whole while "/opt/Tool.exe" becomes
  // "tool".
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return lower(name);
}

std::optional<std::string> agent_for_stem(const std::string& s) {
  // Both Cursor names are settled before the general list is asked, so the bare name cannot pass
  // as a known id.
  if (s == "cursor-agent") return "cursor";
  if (s == "cursor") return std::nullopt;  // the editor, not the agent CLI
  if (is_known(s)) return s;
  return std::nullopt;
}

// Programs that may stand between an agent and its hook; find_agent climbs past these. "env"
// counts because it, too, just starts another command.
bool is_shell(const std::string& s) {
  static const char* shells[] = {"sh", "bash", "zsh", "dash", "fish", "env", "pwsh", "powershell", "cmd"};
  return std::any_of(std::begin(shells), std::end(shells), [&](const char* sh) { return s == sh; });
}

// A node package path: each folder name between two separators.
std::optional<std::string> agent_for_entry_script(std::string_view entry) {
  std::string path = lower(entry);
  std::replace(path.begin(), path.end(), '\\', '/');
  // A known agent's npm package, from the agent CLI catalogue; Cursor's agent
  // is no npm package but installs its script under a folder of its name.
  for (const auto& cli : integrations::agent_cli_catalogue()) {
    if (!is_known(cli.id)) continue;
    std::string_view folder = cli.package.empty() && cli.id == "cursor" ? cli.command : cli.package;
    // The slashes on both sides demand whole folder names: package "a/b" matches "/x/a/b/cli.js"
    // but not "/x/a/b-extra/cli.js".
    if (!folder.empty() && path.find("/" + lower(folder) + "/") != std::string::npos) return std::string(cli.id);
  }
  return std::nullopt;
}

struct FlagSpec {
  const char* name;
  bool takes_value;
};

// The options worth repeating in the report. An agent without a table gets the empty one, and
// launch_flags then keeps nothing.
const std::vector<FlagSpec>& flag_table(const std::string& agent) {
  static const std::vector<FlagSpec> cursor = {{"--force", false}, {"-f", false},    {"--yolo", false},
                                               {"--plan", false},  {"--mode", true}, {"--sandbox", true}};
  static const std::vector<FlagSpec> gemini = {{"--yolo", false}, {"-y", false}, {"--approval-mode", true}};
  static const std::vector<FlagSpec> none;
  if (agent == "cursor") return cursor;
  if (agent == "gemini" || agent == "qwen") return gemini;
  return none;
}

// Matched exactly, case included. An agent with an empty list never has a permission mode
// reported.
const std::vector<std::string>& accepted_modes(const std::string& agent) {
  static const std::vector<std::string> claude = {"default", "manual", "acceptEdits", "plan",
                                                  "dontAsk", "auto",   "bypassPermissions"};
  static const std::vector<std::string> grok = {"default", "auto", "plan", "bypassPermissions"};
  static const std::vector<std::string> codex = {"default", "bypassPermissions"};
  static const std::vector<std::string> none;
  if (agent == "claude") return claude;
  if (agent == "grok") return grok;
  if (agent == "codex") return codex;
  return none;
}

std::optional<std::string> text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  // A member of another type counts as absent, so odd payloads cannot make get throw.
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool blank(std::string_view s) { return trim_unicode_white_space(s).empty(); }

// The earlier report: never follows a link, never waits on a FIFO, at most one
// byte past the limit (so an oversized file is seen as such).
std::optional<std::string> read_previous_report(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string out;
  // Checks the open descriptor, not the path, so the file tested is the file read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[kReportLimit + 1];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both end the loop; what arrived so far is kept and still has
      // to parse as JSON later.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.assign(buf, got);
  } else {
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  // A file of exactly 8192 bytes passes; the buffer's extra byte shows that there is more.
  if (out.size() > kReportLimit) return std::nullopt;
  return out;
}

// A link at the report's name is replaced, never written through.
bool write_report(const std::string& path, const std::string& text) {
  return atomic_write_file(path, text, {.force_mode = 0600, .links = LinkPolicy::replace}).has_value();
}

}  // namespace

std::string ascii_json(const json& value) {
  // Launch flags come from command lines and may hold bytes that are not UTF-8. With "replace"
  // these become U+FFFD, where the default handler would throw and the report would be lost.
  std::string text = value.dump(-1, ' ', true, json::error_handler_t::replace);
  // dump's ASCII mode leaves DEL (127) as it is.
  std::string out;
  for (char c : text) {
    if (c == '\x7f') out += "\\u007f";
    else out += c;
  }
  return out;
}

// Tries the strongest evidence first: the command name, a runtime's script, a "#!" script, then
// the process and executable names. The number in the result is the index of the first argument
// after the agent: for "node --opt /x/cursor-agent -p" the script is at 2, so it is 3.
std::optional<FoundAgent> agent_of_process(const ProcessView& p) {
  const auto& argv = p.argv;
  std::string a0 = argv.empty() ? std::string() : stem(argv[0]);
  if (auto a = agent_for_stem(a0)) return FoundAgent{*a, argv, 1};
  std::string comm = stem(p.comm);
  std::string exe = stem(p.exe);
  bool runtime = a0 == "node" || a0 == "bun" || exe == "node" || exe == "bun";
  if (runtime && argv.size() > 1) {
    // The entry script is the first word after the runtime's options; only it
    // is examined, so a prompt naming a package path cannot pose as an agent.
    size_t i = 1;
    while (i < argv.size() && argv[i].starts_with("-")) ++i;
    if (i < argv.size()) {
      // The folder is tried before the file name, since an entry script often has a general name
      // such as "index.js".
      if (auto a = agent_for_entry_script(argv[i])) return FoundAgent{*a, argv, i + 1};
      if (auto a = agent_for_stem(stem(argv[i]))) return FoundAgent{*a, argv, i + 1};
    }
  }
  // A "#!" script: the kernel names the process after the script, which the
  // interpreter got as its first argument.
  if (argv.size() > 1 && base_name(argv[1]).substr(0, 15) == p.comm)
    if (auto a = agent_for_stem(stem(argv[1]))) return FoundAgent{*a, argv, 2};
  // Native installs run version-named files; node CLIs retitle themselves.
  if (auto a = agent_for_stem(comm)) return FoundAgent{*a, argv, 1};
  if (auto a = agent_for_stem(exe)) return FoundAgent{*a, argv, 1};
  return std::nullopt;
}

std::optional<ProcessView> read_process(pid_t pid) {
  auto st = read_proc_stat(pid);
  if (!st || st->ended()) return std::nullopt;
  ProcessView v{.pid = st->pid, .ppid = st->ppid, .start_ticks = st->start_ticks, .comm = st->name};
  // The command line and executable may be unreadable; they then stay empty and the process name
  // still serves.
  if (auto cmd = read_proc_cmdline(pid)) v.argv = std::move(*cmd);
  if (auto exe = read_proc_exe(pid)) v.exe = std::move(*exe);
  return v;
}

std::optional<FoundAgent> find_agent(pid_t self, const ProcessReader& read) {
  auto child = read(self);
  if (!child) return std::nullopt;
  // At most ten ancestors are examined. With a helper started by "sh" under an agent, the first
  // step passes the shell and the second finds the agent.
  for (int step = 0; step < 10; ++step) {
    if (child->ppid <= 0) return std::nullopt;
    auto parent = read(child->ppid);
    // A parent cannot have started after its child; if it seems so, the process number has been
    // reused and the chain is broken.
    if (!parent || parent->start_ticks > child->start_ticks) return std::nullopt;
    if (auto found = agent_of_process(*parent)) return found;
    std::string a0 = parent->argv.empty() ? std::string() : stem(parent->argv[0]);
    // Any other program in between ends the search, so its hooks are not credited to an agent
    // further up.
    if (!is_shell(a0) && !is_shell(stem(parent->comm))) return std::nullopt;
    child = std::move(parent);
  }
  return std::nullopt;
}

// Recognises one-shot runs, for which session_report_for gives no report. "--print" and
// "--print=x" match, "--printer" does not.
bool is_print_run(const FoundAgent& found) {
  for (size_t i = found.start; i < found.argv.size(); ++i) {
    std::string w = lower(found.argv[i]);
    for (const char* flag : {"-p", "--print", "--prompt"})
      if (w == flag || w.starts_with(std::string(flag) + "=")) return true;
    if (found.agent == "codex" && w == "exec") return true;
  }
  return false;
}

std::vector<std::string> launch_flags(const std::string& agent, const std::vector<std::string>& args, size_t start) {
  const auto& table = flag_table(agent);
  std::vector<std::string> kept;
  for (size_t i = start; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Words after "--" are not options, even if they look like them.
    if (arg == "--") break;
    std::string name = arg.substr(0, arg.find('='));
    auto spec = std::find_if(table.begin(), table.end(), [&](const FlagSpec& f) { return name == f.name; });
    if (spec == table.end()) continue;
    kept.push_back(arg);
    // The value follows its option into the list: "--mode plan -f hello" keeps "--mode", "plan"
    // and "-f". In the form "--mode=plan" it is already part of the word.
    if (spec->takes_value && arg.find('=') == std::string::npos && i + 1 < args.size()) kept.push_back(args[++i]);
  }
  return kept;
}

// Reads the whole option list, and the last mode given wins. One argument it cannot place, a
// prompt included, makes the answer empty.
std::optional<std::string> claude_launch_mode(const std::vector<std::string>& args, size_t start) {
  static const std::vector<std::string> value_options = {
      "--model",         "--effort",        "--agent",         "--settings",      "--name",
      "-n",              "--session-id",    "--system-prompt", "--append-system-prompt",
      "--system-prompt-file", "--append-system-prompt-file"};
  auto is_value_option = [&](std::string_view a) {
    return std::find(value_options.begin(), value_options.end(), a) != value_options.end();
  };
  std::optional<std::string> mode;
  for (size_t i = start; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--dangerously-skip-permissions") {
      mode = "bypassPermissions";
      continue;
    }
    if (a == "--permission-mode" && i + 1 < args.size()) {
      mode = args[++i];
      continue;
    }
    // The option with its '=' is 18 characters long, so a longer word has a value starting at 18.
    // An empty value falls through to the refusal at the end.
    if (a.starts_with("--permission-mode=") && a.size() > 18) {
      mode = a.substr(18);
      continue;
    }
    if (auto eq = a.find('='); eq != std::string::npos) {
      std::string name = a.substr(0, eq);
      if (is_value_option(name) || name == "--resume" || name == "-r") continue;
    }
    // The value is stepped over so that it is not judged as an option; if it is missing, the list
    // is refused.
    if (is_value_option(a) && i + 1 < args.size()) {
      ++i;
      continue;
    }
    if (a == "--resume" || a == "-r") {
      // The session to resume is optional, so the next word is taken as its value unless it starts
      // with a dash.
      if (i + 1 < args.size() && !args[i + 1].starts_with("-")) ++i;
      continue;
    }
    if (a == "--continue" || a == "-c" || a == "--allow-dangerously-skip-permissions" || a == "--verbose") continue;
    // An argument of unknown role never lets the report claim more permissions.
    return std::nullopt;
  }
  return mode;
}

// Decides from its arguments alone, without touching the environment or the report file; processes
// are seen through the given reader. An empty answer tells the caller to write nothing.
std::optional<std::string> session_report_for(const HookInput& in, const std::optional<std::string>& previous_text,
                                              const ProcessReader& read) {
  if (!in.report_path || blank(*in.report_path)) return std::nullopt;
  // Nesting is bounded like every reader's; a repeated key keeps its last value.
  auto given = parse_json_strict<json>(in.payload, {.max_depth = 128, .keep_last_duplicate = true});
  if (!given || !given->is_object()) return std::nullopt;
  const json payload = std::move(*given);
  std::optional<std::string> id;
  for (const char* key : {"session_id", "sessionId", "conversation_id"})
    if (auto v = text_member(payload, key); v && !v->empty()) {
      id = v;
      break;
    }
  if (!id) return std::nullopt;
  // A subagent never owns the pane.
  if (auto it = payload.find("agent_id"); it != payload.end() && !it->is_null()) {
    // A null or blank agent id still means the main agent; any other value ends the report.
    if (!it->is_string() || !blank(it->get_ref<const std::string&>())) return std::nullopt;
  }
  std::string cwd = text_member(payload, "cwd").value_or("");
  if (cwd.empty())
    if (auto roots = payload.find("workspace_roots"); roots != payload.end() && roots->is_array() && !roots->empty() &&
                                                      roots->front().is_string())
      cwd = roots->front().get<std::string>();

  // Stays null when the earlier report is missing or unusable, which then reads as no earlier
  // session.
  json previous;
  if (previous_text) {
    auto old = parse_json_strict<json>(*previous_text, {.max_depth = 128, .keep_last_duplicate = true});
    if (old && old->is_object()) previous = std::move(*old);
  }
  // Agent, flags and mode may be carried over just when the session id matches and the stored
  // agent is still a known one.
  bool same = previous.is_object() && text_member(previous, "id") == id &&
              is_known(text_member(previous, "agent").value_or(""));
  bool start = lower(text_member(payload, "hook_event_name").value_or("")) == "sessionstart";

  std::optional<FoundAgent> found;
  // Later hooks of a session already reported skip the walk through the processes.
  if (start || !same) found = find_agent(in.self, read);
  if (found && is_print_run(*found)) return std::nullopt;

  // A process found outranks the earlier report, and that outranks the hook's own argument. The
  // argument is the weakest because one agent may run hooks installed for another.
  std::string agent;
  std::string arg = lower(in.agent_arg);
  if (found) agent = found->agent;
  else if (same) agent = text_member(previous, "agent").value_or("");
  else if (arg == "claude" && (in.cursor_version_env || payload.contains("cursor_version"))) return std::nullopt;
  else if (arg == "cursor") return std::nullopt;  // Cursor's global hooks also run inside its editor
  else if (is_known(in.agent_arg)) agent = in.agent_arg;
  else return std::nullopt;

  json report;
  report["agent"] = agent;
  report["id"] = *id;
  report["cwd"] = cwd;
  if (agent == "claude")
    if (auto t = text_member(payload, "transcript_path"); t && !t->empty()) report["path"] = *t;
  if (agent == "cursor" || agent == "gemini" || agent == "qwen") {
    std::vector<std::string> flags;
    // A process found gives fresh flags, even if none remain; the earlier ones are copied when no
    // process was looked for or found.
    if (found) flags = launch_flags(agent, found->argv, found->start);
    else if (same)
      if (auto f = previous.find("flags"); f != previous.end() && f->is_array())
        for (const auto& e : *f)
          if (e.is_string()) flags.push_back(e.get<std::string>());
    if (!flags.empty()) report["flags"] = flags;
  }
  std::optional<std::string> mode = text_member(payload, "permission_mode");
  if (!mode) mode = text_member(payload, "permissionMode");
  // These two keep their earlier mode even across a new start event, unlike claude below, whose
  // start takes it from the command line.
  if (!mode && same && (agent == "grok" || agent == "codex")) mode = text_member(previous, "permission_mode");
  if (!mode && agent == "claude") {
    if (start && found) mode = claude_launch_mode(found->argv, found->start);
    else if (!start && same) mode = text_member(previous, "permission_mode");
  }
  const auto& accepted = accepted_modes(agent);
  // An unlisted mode is left out, not replaced: "plan" from codex gives a report without the
  // member.
  if (mode && std::find(accepted.begin(), accepted.end(), *mode) != accepted.end()) report["permission_mode"] = *mode;
  return ascii_json(report);
}

int run_session_hook(const std::vector<std::string>& args) {
  try {
    const char* report = std::getenv("QUILLMERE_SESSION_REPORT");
    // Without a report path the payload is not even read.
    if (report == nullptr || blank(report)) return 0;
    HookInput in;
    in.agent_arg = args.empty() ? std::string() : args.front();
    in.payload.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    in.report_path = report;
    // Being set is what counts; an empty value is enough.
    in.cursor_version_env = std::getenv("CURSOR_VERSION") != nullptr;
    in.self = ::getpid();
    auto text = session_report_for(in, read_previous_report(report), read_process);
    // A failed write is ignored, and the agent still sees exit code 0.
    if (text) (void)write_report(report, *text);
  } catch (...) {
    // Reporting never breaks an agent.
  }
  return 0;
}

}  // namespace qm::agent_helper

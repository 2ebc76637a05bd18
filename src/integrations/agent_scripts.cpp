/*
 * Builds the two shell stubs and holds the JavaScript sources through which agents report their
 * sessions. The stub builders write the helper's path into the script by way of sh_quote, so the
 * shell reads it as one literal word. The opencode and pi sources do not call the helper: they
 * write a JSON report to the file named by QUILLMERE_SESSION_REPORT, and do nothing when that
 * variable is unset.
 */
#include "integrations/agent_scripts.h"

#include "core/paths.h"

namespace qm::integrations {

std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quoted run is closed, an escaped quote
    // added and a new run opened: it's becomes 'it'\''s'. Empty text still yields '', which the
    // shell keeps as an empty word.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::filesystem::path agent_helper_path() {
  auto dir = executable_dir();
  // When the executable's folder is unknown this is the bare helper name, so a caller cannot
  // assume an absolute path.
  return (dir ? *dir : std::filesystem::path()) / std::string(kAgentHelperName);
}

// The helper inherits the stub's standard input, which is how the hook payload reaches it, and
// "$@" passes the agent name on. It is run without exec so that the closing exit 0 still applies
// when the helper fails.
std::string session_stub_text(const std::filesystem::path& helper) {
  return "# Managed by Quillmere. Shared native session bridge for hook-based agents.\n"
         "# Usage: sh quillmere-session.sh <agent>, with the agent's hook payload on stdin.\n"
         "helper=" + sh_quote(helper.string()) + "\n"
         "if [ -x \"$helper\" ]; then\n"
         "  \"$helper\" session-hook \"$@\" >/dev/null 2>&1\n"
         "fi\n"
         "exit 0\n";
}

// Here exec replaces the shell, so the chained command below is reached only when the helper is
// not executable. Only stderr is dropped, because stdout is the status line itself.
// QUILLMERE_STATUSLINE is set for the chained command and tested first, so a chain leading back to
// this stub stops there. Command substitution strips trailing newlines; the added x protects them
// and is cut off again. After a timeout (status 124) no x is added, and output not ending in x is
// dropped.
std::string statusline_stub_text(const std::filesystem::path& helper) {
  return "# Quillmere status line relay for Claude Code. Claude Code passes its subscription limits\n"
         "# on stdin; the helper saves them and runs the status line that was here before.\n"
         "helper=" + sh_quote(helper.string()) + "\n"
         "here=$(dirname -- \"$0\")\n"
         "if [ -x \"$helper\" ]; then\n"
         "  exec \"$helper\" statusline-relay \"$here\" 2>/dev/null\n"
         "fi\n"
         "# Without the helper the chained status line still runs, at most 10 s.\n"
         "chain=\"$here/quillmere-statusline.chain\"\n"
         "if [ -z \"${QUILLMERE_STATUSLINE:-}\" ] && [ -f \"$chain\" ]; then\n"
         "  cmd=$(cat -- \"$chain\" 2>/dev/null)\n"
         "  if [ -n \"$cmd\" ]; then\n"
         "    out=$(QUILLMERE_STATUSLINE=1 timeout 10 sh -c \"$cmd\" 2>/dev/null; [ $? -eq 124 ] || printf x)\n"
         "    case $out in *x) printf '%s' \"${out%x}\" ;; esac\n"
         "  fi\n"
         "fi\n"
         "exit 0\n";
}

// The selection is polled every 250 ms. `last` is set only after the rename, so a missing session
// or failed write is tried again on the next tick. The rename replaces the report in one step, so
// a reader never sees half of it. The two entry points read the selection from different host
// interfaces.
const std::string_view kOpencodePlugin = R"JS(// Managed by Quillmere. Observe the TUI selection, NOT server-global session events.
import { writeFileSync, renameSync } from "node:fs";

// Reports the session shown in this pane (not opencode's server-wide events),
// so a pane is never claimed by a session another pane opened.
function observe(currentSessionId, lookup) {
  const reportPath = process.env.QUILLMERE_SESSION_REPORT;
  if (!reportPath) return undefined;
  let last;
  const step = () => {
    try {
      const id = currentSessionId();
      if (!id || id === last) return;
      // The route can name a session before its data has arrived.
      const session = lookup(id);
      if (!session) return;
      const report = { agent: "opencode", id, cwd: session.directory || process.cwd() };
      const tmp = `${reportPath}.${process.pid}.tmp`;
      writeFileSync(tmp, JSON.stringify(report));
      renameSync(tmp, reportPath);
      last = id;
    } catch {
      // Never interrupt the TUI.
    }
  };
  const timer = setInterval(step, 250);
  if (timer && typeof timer.unref === "function") timer.unref();
  step();
  return () => clearInterval(timer);
}

export default {
  id: "quillmere.session-selection",
  setup(api) {
    try {
      observe(
        () => {
          const route = api.ui.router.current();
          return route && route.type === "session" ? route.sessionID : undefined;
        },
        (id) => api.data.session.get(id),
      );
    } catch {
      // An older or newer host without these members: stay inert.
    }
  },
  async tui(api) {
    try {
      const dispose = observe(
        () => {
          const route = api.route.current;
          return route && route.name === "session" && route.params ? route.params.sessionID : undefined;
        },
        (id) => api.state.session.get(id),
      );
      if (dispose) api.lifecycle.onDispose(dispose);
    } catch {
      // Stay inert.
    }
  },
};
)JS";

// The relative import needs this text to be stored one folder below quillmere-session.js.
const std::string_view kOpencodeTuiReexport = "export { default } from '../quillmere-session.js';\n";

// Flags are read once, when the extension loads, and repeated in each report. With --tools read
// --model m --plan, the list becomes --tools, read, --plan; --tools=read stays one item and takes
// no further argument.
const std::string_view kPiExtension = R"JS(// Managed by Quillmere. Inert outside its PTYs; never reads conversation contents.
import { writeFileSync, renameSync } from "node:fs";

// Launch flags carried over on resume (true: the flag takes a value). They
// only restrict the agent; pi restores model and thinking level itself.
const CARRIED_FLAGS = new Map([
  ["--tools", true],
  ["-t", true],
  ["--exclude-tools", true],
  ["-xt", true],
  ["--no-tools", false],
  ["-nt", false],
  ["--no-builtin-tools", false],
  ["-nbt", false],
  ["--no-mcp", false],
  ["--plan", false],
]);

function launchFlags(args) {
  const kept = [];
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === "--") break;
    const name = arg.split("=", 1)[0];
    if (!CARRIED_FLAGS.has(name)) continue;
    kept.push(arg);
    if (CARRIED_FLAGS.get(name) && !arg.includes("=") && i + 1 < args.length) kept.push(args[++i]);
  }
  return kept;
}

const flags = launchFlags(process.argv.slice(2));

export default function quillmereSession(pi) {
  const report = (_event, ctx) => {
    try {
      const reportPath = process.env.QUILLMERE_SESSION_REPORT;
      // Headless runs and subagents do not own the pane.
      if (!reportPath || !ctx || ctx.mode !== "tui") return;
      const sessions = ctx.sessionManager;
      const data = {
        agent: "pi",
        id: sessions.getSessionId(),
        path: sessions.getSessionFile(),
        cwd: ctx.cwd,
        flags,
      };
      const tmp = `${reportPath}.${process.pid}.tmp`;
      writeFileSync(tmp, JSON.stringify(data));
      renameSync(tmp, reportPath);
    } catch {
      // Never disturb the agent.
    }
  };
  for (const name of ["session_start", "agent_start", "agent_end"]) pi.on(name, report);
}
)JS";

}  // namespace qm::integrations

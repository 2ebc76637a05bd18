// Runs the pi extension (given as an .mjs copy) against a fake pi and checks
// the report it writes. The launch flags come from the process arguments.
import { existsSync, readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const fail = (why) => {
  console.error(why);
  process.exit(1);
};
const reportPath = process.env.QUILLMERE_SESSION_REPORT;
const modulePath = process.argv[2];
process.argv = [process.argv[0], "/usr/bin/pi", "--tools", "read,grep", "--model", "x", "--", "--plan"];
const extension = (await import(pathToFileURL(modulePath).href)).default;

const handlers = new Map();
extension({ on: (name, fn) => handlers.set(name, [...(handlers.get(name) ?? []), fn]) });
for (const name of ["session_start", "agent_start", "agent_end"])
  if ((handlers.get(name) ?? []).length !== 1) fail(`no handler for ${name}`);

const ctx = {
  mode: "print",
  cwd: "/work/pi",
  sessionManager: { getSessionId: () => "pi-1", getSessionFile: () => "/s/pi-1.jsonl" },
};
handlers.get("session_start")[0]({}, ctx);
if (existsSync(reportPath)) fail("a print run reported");
ctx.mode = "tui";
handlers.get("agent_end")[0]({}, ctx);
const report = JSON.parse(readFileSync(reportPath, "utf8"));
const want = { agent: "pi", id: "pi-1", path: "/s/pi-1.jsonl", cwd: "/work/pi", flags: ["--tools", "read,grep"] };
if (JSON.stringify(report) !== JSON.stringify(want)) fail(`report ${JSON.stringify(report)}`);
console.log("ok");

// Runs the opencode plug-in (given as an .mjs copy) against a fake TUI api of
// the newer interface and checks the report it writes.
import { existsSync, readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fail = (why) => {
  console.error(why);
  process.exit(1);
};
const reportPath = process.env.QUILLMERE_SESSION_REPORT;
const plugin = (await import(pathToFileURL(process.argv[2]).href)).default;
if (plugin.id !== "quillmere.session-selection") fail(`id ${plugin.id}`);

let route = { name: "home" };
const sessions = new Map();
let dispose;
await plugin.tui({
  route: { get current() { return route; } },
  state: { session: { get: (id) => sessions.get(id) } },
  lifecycle: { onDispose: (fn) => { dispose = fn; } },
});
if (typeof dispose !== "function") fail("no disposer registered");

route = { name: "session", params: { sessionID: "ses_1" } };
await sleep(600);
if (existsSync(reportPath)) fail("reported a session whose data had not arrived");
sessions.set("ses_1", { directory: "" });
const deadline = Date.now() + 3000;
while (!existsSync(reportPath) && Date.now() < deadline) await sleep(50);
const report = JSON.parse(readFileSync(reportPath, "utf8"));
const want = { agent: "opencode", id: "ses_1", cwd: process.cwd() };
if (JSON.stringify(report) !== JSON.stringify(want)) fail(`report ${JSON.stringify(report)}`);
dispose();
console.log("ok");

// Stands in for an agent in a terminal (copied under the agent's package
// folder so the gateway recognises it): lists the tools through the bridge
// with the official SDK's Client, then makes the calls it is given in order
// and prints everything it saw as one base64 line.
// Usage: node cli.mjs <node packages folder> <bridge script> <base64 JSON steps>
// A step is {"tool": name, "arguments": value}, {"remove": path} or {"write": path}.
// A tool step may add "cancelWhen" (sends "notifications/cancelled" for it once
// the condition holds, still waiting for its answer) or "background" (not
// waited for: its result is null). {"exitWhen": [conditions]} prints what was
// seen and exits once they hold, closing the agent's connection with its calls
// still running. A condition {"file", "contains"?, "times"?} holds when the
// file exists and has the text at least that many times (default once).
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const [nodeDir, bridge, stepsText] = process.argv.slice(2);
const require = createRequire(path.join(nodeDir, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const steps = JSON.parse(Buffer.from(stepsText, 'base64').toString());
const out = { results: [], elapsedMs: [] };
const client = new Client({ name: 'claude-code', version: '2.0.1' });
const report = () => process.stdout.write('QMOUT:' + Buffer.from(JSON.stringify(out)).toString('base64') + ':END\n');
const callIds = [];
const holds = ({ file, contains, times = 1 }) => {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return false;
  }
  return contains === undefined || text.split(contains).length - 1 >= times;
};
const until = async (conditions) => {
  const end = Date.now() + 30000;
  while (!conditions.every(holds) && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 50));
};
try {
  const transport = new StdioClientTransport({ command: process.execPath, args: [bridge], stderr: 'inherit' });
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    if (message.method === 'tools/call') callIds.push(message.id);
    return send(message, options);
  };
  await client.connect(transport);
  const init = client.getInstructions();
  out.instructions = init ?? null;
  out.entries = (await client.listTools()).tools;
  out.tools = out.entries.map((t) => t.name);
  for (const step of steps) {
    if (step.remove || step.write) {
      if (step.remove) fs.rmSync(step.remove, { force: true });
      else fs.writeFileSync(step.write, '');
      out.results.push(null);
      out.elapsedMs.push(null);
      continue;
    }
    if (step.exitWhen) {
      await until(step.exitWhen);
      report();
      process.exit(0);
    }
    const started = Date.now();
    const index = callIds.length;
    const call = client
      .callTool({ name: step.tool, arguments: step.arguments }, undefined, { timeout: 120000 })
      .then((r) => r, (e) => ({ rpcError: { code: e.code, message: e.message } }));
    if (step.cancelWhen)
      until([step.cancelWhen]).then(() =>
        client.notification({ method: 'notifications/cancelled', params: { requestId: callIds[index], reason: 'test' } }));
    if (step.background) {
      out.results.push(null);
      out.elapsedMs.push(null);
      continue;
    }
    out.results.push(await call);
    out.elapsedMs.push(Date.now() - started);
  }
} catch (e) {
  out.failure = String(e && e.stack ? e.stack : e);
}
report();
await client.close().catch(() => {});
process.exit(0);

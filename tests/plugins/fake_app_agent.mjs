// Stands in for an agent in a terminal (copied under the agent's package
// folder so the gateway recognises it): lists the tools through the bridge
// with the official SDK's Client, then makes the calls it is given in order
// and prints everything it saw as one base64 line.
// Usage: node cli.mjs <node packages folder> <bridge script> <base64 JSON steps>
// A step is {"tool": name, "arguments": value}, {"remove": path} or {"write": path}.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const [nodeDir, bridge, stepsText] = process.argv.slice(2);
const require = createRequire(path.join(nodeDir, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const steps = JSON.parse(Buffer.from(stepsText, 'base64').toString());
const out = { results: [] };
const client = new Client({ name: 'claude-code', version: '2.0.1' });
try {
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [bridge], stderr: 'inherit' }));
  const init = client.getInstructions();
  out.instructions = init ?? null;
  out.tools = (await client.listTools()).tools.map((t) => t.name);
  for (const step of steps) {
    if (step.remove || step.write) {
      if (step.remove) fs.rmSync(step.remove, { force: true });
      else fs.writeFileSync(step.write, '');
      out.results.push(null);
      continue;
    }
    const result = await client
      .callTool({ name: step.tool, arguments: step.arguments }, undefined, { timeout: 120000 })
      .then((r) => r, (e) => ({ rpcError: { code: e.code, message: e.message } }));
    out.results.push(result);
  }
} catch (e) {
  out.failure = String(e && e.stack ? e.stack : e);
}
process.stdout.write('QMOUT:' + Buffer.from(JSON.stringify(out)).toString('base64') + ':END\n');
await client.close().catch(() => {});
process.exit(0);

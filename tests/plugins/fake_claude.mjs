// Stands in for Claude Code inside a terminal: the test copies it under
// node_modules/@anthropic-ai/claude-code/, so the gateway recognises the agent
// from the process tree. It runs the bridge the way an agent does, through the
// official SDK's Client over stdio, and prints what it saw as one base64 line.
// Usage: node cli.mjs <node packages folder> <bridge script>
import { createRequire } from 'node:module';
import path from 'node:path';

const [nodeDir, bridge] = process.argv.slice(2);
const require = createRequire(path.join(nodeDir, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const out = {};
const client = new Client({ name: 'claude-code', version: '2.0.1' });
try {
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [bridge], stderr: 'inherit' }));
  out.serverInfo = client.getServerVersion();
  out.tools = (await client.listTools()).tools.map((t) => t.name);
  out.read = (await client.readResource({ uri: 'quillmere://plugins' })).contents.map((c) => JSON.parse(c.text));
  process.stdout.write('QMSTEP:listed\n');
  out.bad = await client.callTool({ name: 'quillmere_read_file', arguments: { path: 'a', extra: 1 } })
    .then((r) => ({ result: r }), (e) => ({ code: e.code, message: e.message }));
  // The first prompt is never marked seen: it is given up after 5 s.
  out.unseen = await client.callTool({ name: 'quillmere_read_file', arguments: { path: 'notes.txt' } });
  out.file = await client.callTool({ name: 'quillmere_read_file', arguments: { path: 'notes.txt' } });
  out.list = await client.callTool({ name: 'quillmere_list_files', arguments: { path: '.' } });
  out.ping = await client.ping();
} catch (e) {
  out.failure = String(e && e.stack ? e.stack : e);
}
process.stdout.write('QMOUT:' + Buffer.from(JSON.stringify(out)).toString('base64') + ':END\n');
await client.close().catch(() => {});
process.exit(0);

// The official MCP SDK's client against the gateway, as an outside peer.
// Usage: node sdk_client.mjs <node packages folder> <gateway.json path>
// Prints one JSON line with what it saw; exits 0 unless it could not run.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const [nodeDir, gatewayFile] = process.argv.slice(2);
const require = createRequire(path.join(nodeDir, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const { url, secret } = JSON.parse(readFileSync(gatewayFile, 'utf8'));
const transportErrors = [];
const transport = new StreamableHTTPClientTransport(new URL(url + '/mcp'), {
  requestInit: { headers: { authorization: `Bearer ${secret}`, 'x-quillmere-pid': String(process.pid) } },
});
const client = new Client({ name: 'sdk-peer', version: '1.0.0' });
client.onerror = (e) => transportErrors.push(String(e && e.message ? e.message : e));

const out = { transportErrors };
try {
  await client.connect(transport);
  out.protocolVersion = transport.protocolVersion ?? null;
  out.serverInfo = client.getServerVersion();
  out.instructions = client.getInstructions() ?? null;
  out.tools = (await client.listTools()).tools;
  out.resources = (await client.listResources()).resources;
  out.read = (await client.readResource({ uri: 'quillmere://plugins' })).contents;
  out.prompts = (await client.listPrompts()).prompts;
  out.ping = await client.ping();
  try {
    await client.readResource({ uri: 'quillmere://nothing' });
    out.missing = null;
  } catch (e) {
    out.missing = { code: e.code, message: e.message };
  }
  await client.close();
} catch (e) {
  out.failure = String(e && e.stack ? e.stack : e);
}
process.stdout.write(JSON.stringify(out) + '\n');

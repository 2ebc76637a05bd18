// Stands in for the bridge script inside a terminal: posts initialize and
// tools/list as itself, then the same claiming its parent's process id, then
// waits for a line on its input before it ends.
// Usage: node fake_bridge.mjs <gateway.json path> <client name> [registration id]
import { readFileSync } from 'node:fs';

const [gatewayFile, clientName, registration] = process.argv.slice(2);
const { url, secret } = JSON.parse(readFileSync(gatewayFile, 'utf8'));

async function post(pid, message) {
  const res = await fetch(url + '/mcp', {
    method: 'POST',
    headers: {
      authorization: `Bearer ${secret}`,
      'content-type': 'application/json',
      'x-quillmere-pid': String(pid),
      'x-quillmere-terminal': process.env.QUILLMERE_TERMINAL ?? '',
      ...(registration ? { 'x-quillmere-registration': registration } : {}),
    },
    body: JSON.stringify(message),
  });
  return res.status;
}

const init = { jsonrpc: '2.0', id: 1, method: 'initialize', params: { clientInfo: { name: clientName } } };
const list = { jsonrpc: '2.0', id: 2, method: 'tools/list' };
const statuses = [];
statuses.push(await post(process.ppid, init));
statuses.push(await post(process.pid, init));
statuses.push(await post(process.pid, list));
statuses.push(await post(process.ppid, list));
process.stdout.write(`BRIDGE pid=${process.pid} ppid=${process.ppid} statuses=${statuses.join(',')}\r\n`);
process.stdin.once('data', () => process.exit(0));

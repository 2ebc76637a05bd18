// A plain program (no agent, no registration of its own) that posts a file
// read to the gateway with headers it chose: another terminal's id and a
// registered client's id. Prints the gateway's answer between markers, then
// waits for a line on its input before it ends.
// Usage: node header_caller.mjs <gateway.json path> <terminal id> <registration id> <file path>
import { readFileSync } from 'node:fs';

const [gatewayFile, terminal, registration, file] = process.argv.slice(2);
const { url, secret } = JSON.parse(readFileSync(gatewayFile, 'utf8'));
const call = { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'quillmere_read_file', arguments: { path: file } } };
const res = await fetch(url + '/mcp', {
  method: 'POST',
  headers: {
    authorization: `Bearer ${secret}`,
    'content-type': 'application/json',
    'x-quillmere-pid': String(process.pid),
    'x-quillmere-terminal': terminal,
    'x-quillmere-registration': registration,
  },
  body: JSON.stringify(call),
});
const text = `${res.status} ${await res.text()}`;
process.stdout.write(`ANSWER:${Buffer.from(text).toString('base64')}:END\r\n`);
process.stdin.once('data', () => process.exit(0));

// A program in a terminal that posts to the gateway as the bridge does: the
// test hands it JSON-RPC messages over a loopback port and gets the gateway's
// answers back, so every call comes from this terminal's process tree.
// Usage: node relay.mjs <gateway.json path> <port file>
import { createServer } from 'node:http';
import { readFileSync, writeFileSync, renameSync } from 'node:fs';

const [gatewayFile, portFile] = process.argv.slice(2);
const server = createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const { url, secret } = JSON.parse(readFileSync(gatewayFile, 'utf8'));
    const answer = await fetch(url + '/mcp', {
      method: 'POST',
      headers: {
        authorization: `Bearer ${secret}`,
        'content-type': 'application/json',
        'x-quillmere-pid': String(process.pid),
        'x-quillmere-terminal': process.env.QUILLMERE_TERMINAL ?? '',
      },
      body: Buffer.concat(chunks),
    });
    const text = Buffer.from(await answer.text(), 'utf8');
    res.writeHead(answer.status, { 'content-type': 'application/json', 'content-length': text.length });
    res.end(text);
  });
});
server.listen(0, '127.0.0.1', () => {
  writeFileSync(portFile + '.tmp', String(server.address().port));
  renameSync(portFile + '.tmp', portFile);
});

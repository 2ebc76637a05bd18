#!/usr/bin/env node
'use strict';
// Quillmere's MCP bridge: one JSON-RPC message per line from the agent is
// posted to the local gateway named in gateway.json beside this script, and
// the answers are written back as lines. The gateway is trusted only on
// 127.0.0.1 and only while the process that wrote gateway.json is alive, so a
// stale file never feeds whoever holds its port now.

const fs = require('fs');
const path = require('path');
const http = require('http');
const readline = require('readline');

const DEFAULT_PROTOCOL = '2025-06-18';
const POLL_MS = 5000;
// The gateway's answer text, kept on a reply that must be written as received.
const RAW = Symbol('raw');
const POLL_TIMEOUT_MS = 3000;

function clientLabel(message) {
  if (!message || message.method !== 'initialize') return null;
  const info = message.params && message.params.clientInfo;
  if (!info || typeof info.name !== 'string') return null;
  const version = typeof info.version === 'string' ? info.version : '';
  return (info.name + '/' + version).replace(/[^A-Za-z0-9_ ./@-]/g, '').slice(0, 80);
}

// The text of a JSON object line's top-level member as written (the last of
// that name, the one JSON.parse keeps), or undefined. The line has parsed.
function memberText(line, key) {
  const n = line.length;
  let i = 0;
  const blank = () => { while (i < n && ' \t\n\r'.includes(line[i])) i++; };
  const skipString = () => {
    for (i++; i < n && line[i] !== '"'; i += line[i] === '\\' ? 2 : 1);
    i++;
  };
  const skipValue = () => {
    if (line[i] === '"') return skipString();
    if (line[i] === '{' || line[i] === '[') {
      for (let depth = 0; i < n;) {
        const c = line[i];
        if (c === '"') { skipString(); continue; }
        i++;
        if (c === '{' || c === '[') depth++;
        else if ((c === '}' || c === ']') && --depth === 0) return;
      }
      return;
    }
    while (i < n && !',}] \t\n\r'.includes(line[i])) i++;
  };
  blank();
  if (line[i] !== '{') return undefined;
  i++;
  let found;
  for (;;) {
    blank();
    if (line[i] !== '"') return found;
    const start = i;
    skipString();
    let name;
    try { name = JSON.parse(line.slice(start, i)); } catch { return undefined; }
    blank();
    if (line[i] !== ':') return undefined;
    i++;
    blank();
    const from = i;
    skipValue();
    if (name === key) found = line.slice(from, i);
    blank();
    if (line[i] !== ',') return found;
    i++;
  }
}

function readGateway() {
  try {
    const parsed = JSON.parse(fs.readFileSync(path.join(__dirname, 'gateway.json'), 'utf8'));
    if (typeof parsed.url !== 'string' || typeof parsed.secret !== 'string') return null;
    const url = new URL(parsed.url);
    if (url.protocol !== 'http:' || url.hostname !== '127.0.0.1' || !url.port) return null;
    if (url.pathname !== '/' || url.search || url.username || url.password) return null;
    if (!Number.isInteger(parsed.pid) || parsed.pid <= 0) return null;
    try {
      process.kill(parsed.pid, 0);
    } catch (e) {
      if (e.code !== 'EPERM') return null;
    }
    return { url: 'http://127.0.0.1:' + url.port, port: Number(url.port), secret: parsed.secret };
  } catch {
    return null;
  }
}

function request(gateway, method, route, headers, body, signal, timeoutMs) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      // A connection of its own: the gateway answers one request per
      // connection, and a pooled agent's idle time-out must not cut a call
      // that waits for the user.
      { host: '127.0.0.1', port: gateway.port, method, path: route, headers, signal, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
        res.on('error', reject);
      },
    );
    if (timeoutMs !== undefined) req.setTimeout(timeoutMs, () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

function main() {
  const args = process.argv.slice(2);
  const registration = args[0] === '--client' && typeof args[1] === 'string' && /^[0-9A-Fa-f-]{36}$/.test(args[1])
    ? args[1] : '';
  const inflight = new AbortController();
  let client = '';
  let initialization = null;
  let remoteKey = '';
  let reinit = null;
  let listedRevision = null;
  let notifiedRevision = null;
  let polling = false;
  let closed = false;
  let monitor = null;

  const write = (message) => {
    if (!closed) process.stdout.write(JSON.stringify(message) + '\n');
  };
  const isRequest = (m) => m && typeof m === 'object' && m.id !== undefined && m.id !== null && typeof m.method === 'string';
  const keyOf = (g) => g.url + '|' + g.secret;

  // `text`, when given, is sent in place of the message re-written.
  async function post(gateway, message, text) {
    const body = text !== undefined ? text : JSON.stringify(message);
    const res = await request(gateway, 'POST', '/mcp', {
      'content-type': 'application/json',
      'content-length': Buffer.byteLength(body),
      authorization: 'Bearer ' + gateway.secret,
      'x-quillmere-terminal': process.env.QUILLMERE_TERMINAL || '',
      'x-quillmere-pid': String(process.pid),
      'x-quillmere-client': client,
      'x-quillmere-registration': registration,
    }, body, inflight.signal);
    if (res.status === 202) return null;
    if (res.status < 200 || res.status > 299) throw new Error('Quillmere refused the request (' + res.status + ').');
    const reply = JSON.parse(res.text);
    if (text !== undefined && reply && typeof reply === 'object') Object.defineProperty(reply, RAW, { value: res.text });
    return reply;
  }

  async function ensureKnown(gateway) {
    if (!gateway || !initialization || remoteKey === keyOf(gateway)) return;
    if (!reinit) {
      reinit = (async () => {
        const reply = await post(gateway, initialization);
        if (!reply || reply.result === undefined) throw new Error('Could not initialize the Quillmere gateway');
        remoteKey = keyOf(gateway);
      })().finally(() => { reinit = null; });
    }
    await reinit;
  }

  function startMonitor() {
    if (monitor || closed) return;
    monitor = setInterval(poll, POLL_MS);
    monitor.unref();
  }

  function remember(message, reply, gateway) {
    if (!reply || typeof reply !== 'object') return;
    if (message.method === 'initialize' && reply.result !== undefined && gateway) remoteKey = keyOf(gateway);
    if (message.method === 'tools/list' && reply.result && Array.isArray(reply.result.tools)) {
      const meta = reply.result._meta;
      const revision = meta && typeof meta['quillmere/revision'] === 'string' ? meta['quillmere/revision'] : 'offline';
      listedRevision = revision;
      notifiedRevision = revision;
      startMonitor();
    }
  }

  function offlineAnswer(message) {
    switch (message.method) {
      case 'initialize': {
        const requested = message.params && message.params.protocolVersion;
        return {
          protocolVersion: requested !== undefined && requested !== null ? requested : DEFAULT_PROTOCOL,
          capabilities: { tools: { listChanged: true }, resources: {} },
          serverInfo: { name: 'quillmere', version: '1' },
          instructions: 'Quillmere plugins are available when this agent runs in a Quillmere terminal.',
        };
      }
      case 'tools/list':
        return { tools: [] };
      case 'resources/list':
        return {
          resources: [{
            uri: 'quillmere://plugins',
            name: 'Quillmere plugin capabilities',
            description: 'Enabled Quillmere plugins and guidance for using their tools in this terminal',
            mimeType: 'application/json',
          }],
        };
      case 'ping':
        return {};
      default:
        return undefined;
    }
  }

  // A numeric id that a JavaScript number would write differently (an integer
  // beyond 2^53, "1.0", "1e2") goes out and comes back as the agent wrote it:
  // the line is sent as read, the gateway's answer written as received, and
  // an answer of our own carries the id's text. Answers the text, or undefined.
  const rawIdText = (m, line) => {
    if (!m || typeof m !== 'object' || typeof m.id !== 'number') return undefined;
    const text = memberText(line, 'id');
    return text !== undefined && text !== JSON.stringify(m.id) ? text : undefined;
  };
  // An answer of our own: `rest` holds the result or the error.
  const answer = (message, idText, rest) => {
    if (idText === undefined) return write({ jsonrpc: '2.0', id: message.id, ...rest });
    if (!closed) process.stdout.write('{"jsonrpc":"2.0","id":' + idText + ',' + JSON.stringify(rest).slice(1) + '\n');
  };

  async function handle(message, line) {
    const idText = rawIdText(message, line);
    try {
      const gateway = readGateway();
      if (message.method !== 'initialize') await ensureKnown(gateway);
      if (!gateway) throw new Error('Quillmere is not running.');
      const reply = await post(gateway, message, idText !== undefined ? line : undefined);
      remember(message, reply, gateway);
      if (reply && reply[RAW] !== undefined && !reply[RAW].includes('\n') && !closed) process.stdout.write(reply[RAW] + '\n');
      else if (reply === null) { if (isRequest(message)) answer(message, idText, { result: {} }); }
      else if (isRequest(message)) write(reply);
    } catch (error) {
      if (!isRequest(message) || closed) return;
      const offline = offlineAnswer(message);
      if (offline !== undefined) {
        remember(message, { jsonrpc: '2.0', id: message.id, result: offline }, null);
        answer(message, idText, { result: offline });
      } else {
        answer(message, idText, { error: { code: -32000, message: String(error && error.message || error) } });
      }
    }
  }

  async function poll() {
    if (closed || polling || !initialization || listedRevision === null) return;
    const gateway = readGateway();
    if (!gateway) return;
    polling = true;
    try {
      const res = await request(gateway, 'GET', '/catalog', { authorization: 'Bearer ' + gateway.secret }, undefined,
        inflight.signal, POLL_TIMEOUT_MS);
      if (res.status < 200 || res.status > 299) return;
      const revision = JSON.parse(res.text).revision;
      if (typeof revision !== 'string') return;
      await ensureKnown(gateway);
      if (!closed && revision !== listedRevision && revision !== notifiedRevision) {
        notifiedRevision = revision;
        write({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
      }
    } catch {
      // The next tick tries again.
    } finally {
      polling = false;
    }
  }

  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on('line', (line) => {
    if (!line.trim()) return;
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      write({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
      return;
    }
    const label = clientLabel(message);
    if (label !== null) client = label;
    if (message && message.method === 'initialize') initialization = message;
    handle(message, line);
  });
  lines.on('close', () => {
    closed = true;
    inflight.abort();
    if (monitor) clearInterval(monitor);
  });
}

if (require.main === module) main();
else module.exports = { clientLabel };

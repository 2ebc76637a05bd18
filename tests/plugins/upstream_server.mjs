// Remote plug-ins for the end-to-end tests: the official MCP SDK's Server over
// its stateful StreamableHTTPServerTransport, one per path:
//   /demo/mcp    JSON answers; tools with and without a view, app-only and model-only tools
//   /sse/mcp     the same tools answered as event streams
//   /tldraw/mcp  a canvas whose view page carries the canvas bootstrap
//   /locked/mcp  refuses every bearer token (401), recording each
// GET /log answers what every path saw; POST /drop forgets every session.
// Usage: node upstream_server.mjs <node packages folder>; prints {"port": n} and
// serves until it is ended.
import { createRequire } from 'node:module';
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import path from 'node:path';

const require = createRequire(path.join(process.argv[2], 'package.json'));
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const {
  ListToolsRequestSchema,
  CallToolRequestSchema,
  ReadResourceRequestSchema,
} = require('@modelcontextprotocol/sdk/types.js');

const MIME = 'text/html;profile=mcp-app';
const log = [];
const sessions = new Map();  // session id -> transport

const viewTool = (name, uri) => ({
  name,
  description: `Shows ${name}`,
  inputSchema: { type: 'object' },
  _meta: { ui: { resourceUri: uri } },
});

const tools = {
  demo: [
    { name: 'echo', description: 'Echoes', inputSchema: { type: 'object' }, annotations: { readOnlyHint: true }, _meta: { x: 1 } },
    viewTool('show', 'ui://demo/view'),
    { name: 'noschema', description: 'Has no schema' },
    { name: 'apponly', inputSchema: { type: 'object' }, _meta: { ui: { visibility: ['app'] } } },
    { name: 'modelonly', inputSchema: { type: 'object' }, _meta: { ui: { visibility: ['model'] } } },
  ],
  sse: [{ name: 'echo', description: 'Echoes', inputSchema: { type: 'object' } }],
  tldraw: [viewTool('open', 'ui://tldraw/canvas'), { name: 'save_checkpoint', inputSchema: { type: 'object' } }],
};

function viewHtml(plugin) {
  if (plugin === 'tldraw') {
    const boot = Buffer.from(JSON.stringify({ sessionId: 'fresh', canvasId: 'canvas-1', shapes: [] })).toString('base64');
    return `<html><script>window.__TLDRAW_BOOTSTRAP__=JSON.parse(atob("${boot}"))</script></html>`;
  }
  return '<html><body>demo view</body></html>';
}

function makeServer(plugin) {
  const server = new Server(
    { name: `${plugin}-server`, version: '1.0.0' },
    { capabilities: { tools: {}, resources: {} }, instructions: `${plugin} instructions` }
  );
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: tools[plugin] }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name, arguments: args } = request.params;
    if (name === 'open') await new Promise((r) => setTimeout(r, 1500));
    const text = JSON.stringify({ tool: name, arguments: args ?? null });
    const result = { content: [{ type: 'text', text }] };
    if (name === 'show') result.structuredContent = { shown: true };
    if (name === 'open') result.structuredContent = { canvasId: 'canvas-1' };
    return result;
  });
  server.setRequestHandler(ReadResourceRequestSchema, async (request) => ({
    contents: [
      {
        uri: request.params.uri,
        mimeType: MIME,
        text: viewHtml(plugin),
        _meta: { ui: { csp: { resourceDomains: ['https://cdn.example.com', 'http://plain.example.com'] } } },
      },
    ],
  }));
  return server;
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

const http = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  if (req.method === 'GET' && url.pathname === '/log') {
    const text = Buffer.from(JSON.stringify(log), 'utf8');
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': text.length });
    return res.end(text);
  }
  if (req.method === 'POST' && url.pathname === '/drop') {
    for (const t of sessions.values()) await t.close().catch(() => {});
    sessions.clear();
    res.writeHead(200);
    return res.end();
  }
  const match = /^\/(demo|sse|tldraw|locked)\/mcp$/.exec(url.pathname);
  if (!match) {
    res.writeHead(404);
    return res.end();
  }
  const plugin = match[1];
  const text = await readBody(req);
  const body = JSON.parse(text);
  const sessionId = req.headers['mcp-session-id'];
  log.push({
    plugin,
    method: body.method ?? null,
    id: body.id ?? null,
    params: body.params ?? null,
    hasArguments: !!(body.params && Object.prototype.hasOwnProperty.call(body.params, 'arguments')),
    authorization: req.headers.authorization ?? null,
    session: sessionId ?? null,
  });
  if (plugin === 'locked') {
    res.writeHead(401);
    return res.end();
  }
  let transport = sessionId ? sessions.get(sessionId) : undefined;
  if (sessionId && !transport) {
    res.writeHead(404);
    return res.end();
  }
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: plugin !== 'sse',
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    await makeServer(plugin).connect(transport);
  }
  await transport.handleRequest(req, res, body);
});

http.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: http.address().port }) + '\n');
});

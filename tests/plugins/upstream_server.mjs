// Remote plug-ins for the end-to-end tests: the official MCP SDK's Server over
// its stateful StreamableHTTPServerTransport, one per path:
//   /demo/mcp    JSON answers; tools with and without a view, app-only and model-only tools
//   /sse/mcp     the same tools answered as event streams
//   /tldraw/mcp  a canvas whose view page carries the canvas bootstrap
//   /locked/mcp  refuses every bearer token (401), recording each
//   /messy/mcp   answered by hand (no SDK on this side): tool entries a strict
//                client would refuse, beside healthy ones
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

// Entries no SDK server would send; each name says what is wrong with it.
const messyTools = [
  { name: 'plain', inputSchema: { type: 'object' } },
  { name: 'empty_schema', description: 'Has {}', inputSchema: {} },
  { name: 'string_schema', inputSchema: { type: 'string' } },
  { name: 'array_schema', inputSchema: [] },
  { name: 'object_or_null', inputSchema: { type: ['object', 'null'], properties: { a: { type: 'string' } } } },
  { name: 'number_property', inputSchema: { type: 'object', properties: { a: 3 } } },
  { name: 'required_text', inputSchema: { type: 'object', required: 'a' } },
  { name: 42, inputSchema: { type: 'object' } },
  { description: 'no name', inputSchema: { type: 'object' } },
  'not an entry',
  { name: 'odd_texts', title: 5, description: ['x'], inputSchema: { type: 'object' } },
  { name: 'odd_annotations', inputSchema: { type: 'object' }, annotations: { readOnlyHint: 'yes', title: 1, openWorldHint: false } },
  { name: 'text_annotations', inputSchema: { type: 'object' }, annotations: 'read only' },
  { name: 'string_output', inputSchema: { type: 'object' }, outputSchema: { type: 'string' } },
  { name: 'unknown_type_output', inputSchema: { type: 'object' }, outputSchema: { type: 'object', properties: { a: { type: 'nope' } } } },
  { name: 'dangling_ref_output', inputSchema: { type: 'object' }, outputSchema: { type: 'object', properties: { a: { $ref: '#/$defs/missing' } } } },
  { name: 'good_output', inputSchema: { type: 'object' }, outputSchema: { type: 'object', properties: { n: { type: 'number' } }, required: ['n'] } },
  { name: 'odd_icons', inputSchema: { type: 'object' }, icons: [{}], execution: 'later', _meta: 3 },
  { name: 'plain', description: 'a second tool of that name', inputSchema: { type: 'object' } },
  { name: 'read_file', inputSchema: { type: 'object' } },
];

function messy(body, res) {
  const reply = (result) => {
    const text = JSON.stringify({ jsonrpc: '2.0', id: body.id, result });
    res.writeHead(200, { 'content-type': 'application/json', 'mcp-session-id': 'messy-session' });
    res.end(text);
  };
  if (body.id === undefined || body.id === null) {
    res.writeHead(202);
    return res.end();
  }
  if (body.method === 'initialize')
    return reply({ protocolVersion: body.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'messy', version: '1' } });
  if (body.method === 'tools/list') return reply({ tools: messyTools });
  if (body.method === 'tools/call') {
    const result = { content: [{ type: 'text', text: `called ${body.params.name}` }] };
    if (body.params.name === 'good_output') result.structuredContent = { n: 1 };
    return reply(result);
  }
  return reply({});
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
  const match = /^\/(demo|sse|tldraw|locked|messy)\/mcp$/.exec(url.pathname);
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
  if (plugin === 'messy') return messy(body, res);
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

// An application's own MCP server for the session tests: the official SDK's
// Server over its stdio transport. Every byte it receives is appended to the
// log file, so tests see the exact lines the program wrote.
// Usage: node app_mcp_server.mjs <node packages folder> <log file>
// Tools:
//   echo {text}      answers the text
//   slow {ms, text}  answers the text after ms milliseconds
//   exit             ends the process before answering
//   family           starts a grandchild (sleep) and answers both pids
//   askback          writes log text, pings the client and sends it a request it does not support
//   badutf8          writes a line that is not UTF-8, then never answers
//   textid           answers its own id as a text, then never answers
import { createRequire } from 'node:module';
import { appendFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import path from 'node:path';

const require = createRequire(path.join(process.argv[2], 'package.json'));
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema, EmptyResultSchema } = require('@modelcontextprotocol/sdk/types.js');

const logFile = process.argv[3];
process.stdin.on('data', (chunk) => appendFileSync(logFile, chunk));

const names = ['echo', 'slow', 'exit', 'family', 'askback', 'badutf8', 'textid'];
const server = new Server({ name: 'sketch-app', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: names.map((name) => ({ name, inputSchema: { type: 'object' } })),
}));

const text = (t) => ({ content: [{ type: 'text', text: String(t) }] });
const never = () => new Promise(() => {});

server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
  const args = request.params.arguments ?? {};
  switch (request.params.name) {
    case 'echo':
      return text(args.text);
    case 'slow':
      await new Promise((resolve) => setTimeout(resolve, args.ms));
      return text(args.text);
    case 'exit':
      process.exit(3);
    case 'family': {
      const child = spawn('sleep', ['300'], { stdio: 'ignore' });
      return text(JSON.stringify({ server: process.pid, child: child.pid }));
    }
    case 'askback': {
      process.stdout.write('\n   \nstarting up...\n');
      await server.ping();
      let refusal = '';
      try {
        await server.request({ method: 'custom/anything', params: {} }, EmptyResultSchema);
      } catch (e) {
        refusal = `${e.code} ${e.message}`;
      }
      return text(`pong; ${refusal}`);
    }
    case 'badutf8':
      process.stdout.write(Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
      return never();
    case 'textid':
      process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: String(extra.requestId), result: text('wrong') }) + '\n');
      return never();
  }
  throw new Error(`unknown tool ${request.params.name}`);
});

await server.connect(new StdioServerTransport());

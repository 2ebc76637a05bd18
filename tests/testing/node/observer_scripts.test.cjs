'use strict';
// The observer scripts against a fake Playwright: labels, the send queue of
// 200, the 5-second mute after a failed delivery, the preload's module hook
// and the stream's wire to a loopback stand-in for the relay.
// Run: node --test tests/testing/node (QM_SCRIPTS_DIR names src/testing/web).

const test = require('node:test');
const assert = require('node:assert');
const http = require('node:http');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { execFileSync } = require('node:child_process');

const scripts = process.env.QM_SCRIPTS_DIR || path.join(__dirname, '../../../src/testing/web');
const { observeActions } = require(path.join(scripts, 'playwright-activity.cjs'));

class FakeLocator {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
  async click() {}
  async fill() {}
  getByText(t) {
    return new FakeLocator(this.text + `.getByText('${t}')`);
  }
}

function fakePage() {
  return {
    async fill() {},
    async click() {},
    async press() {},
    async goto() {},
    async waitForTimeout() {},
    async check() {
      throw new Error('not a checkbox');
    },
    locator(s) {
      return new FakeLocator(`locator('${s}')`);
    },
    getByRole(role, options) {
      return new FakeLocator(`getByRole('${role}', { name: '${options.name}' })`);
    },
    getByText(t) {
      return new FakeLocator(`getByText('${t}')`);
    },
  };
}

// Deliveries recorded; `answer` decides each one's outcome.
function recorder(answer = () => true) {
  const sent = [];
  const deliver = async (event) => {
    sent.push(event);
    return answer(event);
  };
  return { sent, deliver };
}

const meta = () => ({ testName: 'suite › saves', projectName: 'chromium', browserName: 'chromium' });

test('actions are labelled by their target, never by what was typed', async () => {
  const page = fakePage();
  const { sent, deliver } = recorder();
  const flush = observeActions(page, 'page-1', deliver, meta);
  await page.fill('#email', 'secret@example.com');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Welcome').click();
  await page.locator('button').click();
  await page.locator('main').getByText('Nested').click();
  await page.press('#email', 'Enter');
  await page.goto('/login');
  await page.goto('https://example.com/a/b?q=1#top');
  await page.goto('http://[');
  await page.waitForTimeout(250);
  await assert.rejects(page.check('#box'), /not a checkbox/);
  await flush();

  const labels = [];
  for (const e of sent) if (e.status === 'running') labels.push(e.label);
  assert.deepStrictEqual(labels, [
    'Fill · #email',
    'Click · Save',
    'Click · Welcome',
    'Click · button',
    'Click · Nested',
    'Press key · #email',
    'Navigate · /login',
    'Navigate · example.com/a/b',
    'Navigate to page',
    'Wait · 250 ms',
    'Check · #box',
  ]);
  const fill = sent.filter((e) => e.label === 'Fill · #email');
  assert.deepStrictEqual(fill.map((e) => e.status), ['running', 'completed']);
  assert.deepStrictEqual(Object.keys(fill[0]), [
    'type', 'pageId', 'activityId', 'startedAt', 'label', 'testName', 'projectName', 'browserName', 'timestamp', 'status',
  ]);
  assert.strictEqual(fill[0].timestamp, fill[0].startedAt);
  assert.strictEqual(fill[0].activityId, fill[1].activityId);
  assert.deepStrictEqual(sent.filter((e) => e.label === 'Check · #box').map((e) => e.status), ['running', 'failed']);
  const wire = JSON.stringify(sent);
  assert.ok(!wire.includes('secret'));
  assert.ok(!wire.includes('Enter'));
});

test('at most 200 activities wait; the oldest are dropped', async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const page = fakePage();
  page.tap = () => 'tapped'; // synchronous: its completion replaces its waiting start
  const sent = [];
  const flush = observeActions(page, 'p', async (e) => {
    sent.push(e);
    if (sent.length === 1) await gate;
    return true;
  }, meta);
  for (let i = 1; i <= 250; i++) assert.strictEqual(page.tap('#t' + i), 'tapped');
  release();
  await flush();
  assert.strictEqual(sent.length, 201);
  assert.strictEqual(sent[0].label, 'Tap · #t1');
  assert.strictEqual(sent[1].label, 'Tap · #t51');
  assert.strictEqual(sent[200].label, 'Tap · #t250');
  assert.strictEqual(sent[200].status, 'completed');
});

test('a failed delivery mutes the page for 5 seconds', async () => {
  const realNow = Date.now;
  let now = 1_000_000;
  Date.now = () => now;
  try {
    const page = fakePage();
    let refuse = true;
    const { sent, deliver } = recorder(() => !refuse);
    const flush = observeActions(page, 'p', deliver, meta);
    await page.click('#a');
    await flush();
    assert.strictEqual(sent.length, 1); // refused: the rest were discarded
    refuse = false;
    now += 4999;
    await page.click('#b');
    await flush();
    assert.strictEqual(sent.length, 1);
    now += 2;
    await page.click('#c');
    await flush();
    assert.deepStrictEqual(sent.slice(1).map((e) => [e.label, e.status]), [
      ['Click · #c', 'running'],
      ['Click · #c', 'completed'],
    ]);
  } finally {
    Date.now = realNow;
  }
});

// A stand-in relay that records each request's headers and body.
async function relayStandIn(status = 204) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      requests.push({ headers: req.headers, body: Buffer.concat(chunks) });
      res.writeHead(status, { 'Content-Length': '0', Connection: 'close' });
      res.end();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, requests, endpoint: `http://127.0.0.1:${server.address().port}/frame` };
}

function decode(request) {
  const body = request.body;
  if (body[0] === 0x7b) return { event: JSON.parse(body.toString('utf8')), picture: null };
  const n = body.readUInt32BE(0);
  return { event: JSON.parse(body.subarray(4, 4 + n).toString('utf8')), picture: body.subarray(4 + n) };
}

test('the preload hooks Playwright only when the relay is named', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-preload-'));
  try {
    const pkg = path.join(dir, 'node_modules', 'playwright-core');
    fs.mkdirSync(pkg, { recursive: true });
    fs.writeFileSync(path.join(pkg, 'package.json'), '{"name":"playwright-core","main":"index.js"}');
    fs.writeFileSync(path.join(pkg, 'index.js'), 'const launch = async () => ({}); module.exports = { chromium: { launch } };');
    const probe = 'const pw = require("playwright-core"); console.log(pw.chromium.launch.toString().includes("previous") ? "hooked" : "plain");';
    const run = (env) =>
      execFileSync(process.execPath, ['--require', path.join(scripts, 'playwright-preload.cjs'), '-e', probe], {
        cwd: dir,
        env: Object.assign({}, process.env, { QUILLMERE_TEST_ENDPOINT: '', QUILLMERE_TEST_TOKEN: '' }, env),
      }).toString().trim();
    assert.strictEqual(run({ QUILLMERE_TEST_ENDPOINT: 'http://127.0.0.1:9/frame', QUILLMERE_TEST_TOKEN: 't' }), 'hooked');
    assert.strictEqual(run({ QUILLMERE_TEST_TOKEN: 't' }), 'plain');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the stream sends binary frames, actions and the close last', async () => {
  const relay = await relayStandIn();
  const saved = { ...process.env };
  Object.assign(process.env, { QUILLMERE_TEST_ENDPOINT: relay.endpoint, QUILLMERE_TEST_TOKEN: 'tok', QUILLMERE_TEST_BINARY: '1' });
  try {
    const { attachPlaywright } = require(path.join(scripts, 'playwright-stream.cjs'));
    const { EventEmitter } = require('node:events');
    const jpeg = Buffer.from([0xff, 0xd8, 1, 2, 3, 0xff, 0xd9]);
    const page = Object.assign(new EventEmitter(), fakePage(), {
      closed: false,
      isClosed() {
        return this.closed;
      },
      async screenshot(options) {
        assert.deepStrictEqual(options, { type: 'jpeg', quality: 65, timeout: 800, scale: 'css', caret: 'initial' });
        return jpeg;
      },
      viewportSize: () => null,
      url: () => 'http://127.0.0.1/app',
      title: async () => 'App',
      async close() {
        this.closed = true;
        this.emit('close');
      },
    });
    const context = Object.assign(new EventEmitter(), {
      pages: () => (page.closed ? [] : [page]),
      async newPage() {
        this.emit('page', page);
        return page;
      },
      async close() {},
    });
    const browser = { contexts: () => [], newContext: async () => context, close: async () => {} };
    const api = { chromium: { launch: async () => browser } };
    attachPlaywright(api);
    const b = await api.chromium.launch();
    const c = await b.newContext();
    const p = await c.newPage();
    await p.click('#go');
    await p.close();
    const done = () => relay.requests.some((r) => decode(r).event.type === 'closed');
    for (let i = 0; i < 200 && !done(); i++) await new Promise((r) => setTimeout(r, 10));
    assert.ok(done());

    const events = relay.requests.map(decode);
    assert.strictEqual(events[events.length - 1].event.type, 'closed');
    const frames = events.filter((e) => e.event.type === 'frame');
    assert.ok(frames.length >= 2, 'a first frame and the final one');
    assert.deepStrictEqual(frames[0].picture, jpeg);
    assert.deepStrictEqual(Object.keys(frames[0].event), ['type', 'pageId', 'timestamp', 'url', 'title', 'width', 'height', 'browserName']);
    assert.strictEqual(frames[0].event.width, 1280);
    assert.strictEqual(frames[0].event.height, 720);
    assert.strictEqual(frames[0].event.browserName, 'chromium');
    const request = relay.requests.find((r) => decode(r).event.type === 'frame');
    assert.strictEqual(request.headers['content-type'], 'application/octet-stream');
    assert.strictEqual(request.headers.authorization, 'Bearer tok');
    assert.strictEqual(Number(request.headers['content-length']), request.body.length);
    const clicks = events.filter((e) => e.event.type === 'activity').map((e) => e.event.status);
    assert.deepStrictEqual(clicks, ['running', 'completed']);
    assert.strictEqual(new Set(events.map((e) => e.event.pageId)).size, 1);
  } finally {
    process.env = saved;
    relay.server.close();
  }
});

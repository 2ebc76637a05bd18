// The scripts the gateway adds to view pages, run on a stub window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

// Objects made inside the script's context have that context's prototypes.
const plain = (value) => JSON.parse(JSON.stringify(value));

const dir = process.env.QUILLMERE_VIEW_SCRIPTS;
const contextMenu = readFileSync(path.join(dir, 'context_menu.js'), 'utf8');
const restore = readFileSync(path.join(dir, 'canvas_restore.js'), 'utf8');

function stubWindow() {
  const listeners = {};
  const posted = [];
  const window = {
    addEventListener(type, fn) {
      (listeners[type] ??= []).push(fn);
    },
    parent: { postMessage: (message, target) => posted.push({ message, target }) },
  };
  return { window, listeners, posted };
}

function contextEvent(prevented) {
  return {
    defaultPrevented: prevented,
    clientX: 12,
    clientY: 34,
    prevented: false,
    preventDefault() {
      this.prevented = true;
    },
  };
}

test('a context menu the view left alone goes to the page as coordinates only', () => {
  const { window, listeners, posted } = stubWindow();
  vm.runInNewContext(contextMenu, { window });
  assert.equal(listeners.contextmenu.length, 1);
  const event = contextEvent(false);
  listeners.contextmenu[0](event);
  assert.equal(event.prevented, true);
  assert.deepEqual(plain(posted), [
    { message: { jsonrpc: '2.0', method: 'quillmere/context-menu', params: { x: 12, y: 34 } }, target: '*' },
  ]);
});

test('a context menu the view handled itself is not passed on', () => {
  const { window, listeners, posted } = stubWindow();
  vm.runInNewContext(contextMenu, { window });
  const event = contextEvent(true);
  listeners.contextmenu[0](event);
  assert.equal(event.prevented, false);
  assert.deepEqual(posted, []);
});

function runRestore(bootstrap, snapshot, withAttribute = true) {
  const encoded = Buffer.from(JSON.stringify(snapshot), 'utf8').toString('base64');
  const window = { __TLDRAW_BOOTSTRAP__: bootstrap };
  const element = { getAttribute: (name) => (withAttribute && name === 'data-quillmere-canvas' ? encoded : null) };
  vm.runInNewContext(restore, { window, document: { currentScript: element }, atob, TextDecoder });
  return window.__TLDRAW_BOOTSTRAP__;
}

const snapshot = { canvasId: 'c1', checkpointId: 'k1', shapes: [{ id: 's', type: 'geo', label: 'é' }], assets: [], bindings: [] };

test('the checkpoint replaces exactly the five restored members', () => {
  const boot = runRestore({ sessionId: 's1', canvasId: 'c1', shapes: [], transport: 'ws', checkpointId: 'old' }, snapshot);
  assert.deepEqual(plain(boot), { sessionId: 's1', transport: 'ws', ...snapshot });
  const fresh = runRestore({ sessionId: 's1' }, snapshot);
  assert.equal(fresh.canvasId, 'c1');
});

test('a bootstrap of another canvas or without a session is refused', () => {
  for (const bootstrap of [undefined, { canvasId: 'c1' }, { sessionId: '', canvasId: 'c1' }, { sessionId: 's', canvasId: 'c2' }]) {
    assert.throws(() => runRestore(bootstrap, snapshot), /The tldraw checkpoint does not match this canvas\./);
  }
});

test('without its attribute the restore script does nothing', () => {
  const boot = { sessionId: 's1', canvasId: 'c2' };
  assert.deepEqual(runRestore(boot, snapshot, false), { sessionId: 's1', canvasId: 'c2' });
});

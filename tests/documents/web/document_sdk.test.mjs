// The document SDK against a stand-in host window, with mock timers.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { createDocumentClient, PROTOCOL_VERSION } from "../../../src/documents/web/document-sdk.js";

const HOST_ORIGIN = "http://d-0123456789abcdef0123456789abcdef.localhost:4000";

// A host window that records posts, and an event target the test dispatches on.
function harness({ timeoutMs } = {}) {
  const sent = [];
  const host = { postMessage: (message, target) => sent.push({ message, target }) };
  const events = new EventTarget();
  const client = createDocumentClient({ host, events, timeoutMs });
  const deliver = (data, { origin = HOST_ORIGIN, source = host } = {}) => {
    const event = new Event("message");
    Object.assign(event, { data, origin, source });
    events.dispatchEvent(event);
  };
  const answer = (result, index = sent.length - 1) =>
    deliver({ jsonrpc: "2.0", id: sent[index].message.id, result });
  return { sent, host, events, client, deliver, answer };
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

async function connected(options) {
  const h = harness(options);
  const connecting = h.client.connect();
  h.answer({
    protocolVersion: "1",
    host: { name: "Quillmere" },
    session: { id: "s1" },
    document: { name: "a.xlsx", version: "v1" },
    capabilities: { view: true, edit: true },
    context: { theme: "dark" },
  });
  await connecting;
  return h;
}

test("connect checks the version and then listens to the answering origin only", async () => {
  assert.equal(PROTOCOL_VERSION, "1");
  const h = await connected();
  assert.deepEqual(h.sent[0].message, { jsonrpc: "2.0", id: "provider-1", method: "document/initialize", params: { protocolVersion: "1" } });
  assert.equal(h.sent[0].target, "*");
  assert.equal(h.client.capabilities.edit, true);
  assert.equal(h.client.session.id, "s1");
  const reading = h.client.read();
  assert.equal(h.sent[1].target, HOST_ORIGIN);
  h.deliver({ jsonrpc: "2.0", id: "provider-2", result: { version: "bad", bytes: new ArrayBuffer(9) } }, { origin: "http://evil" });
  h.answer({ version: "v2", bytes: new Uint8Array([1, 2]).buffer });
  assert.deepEqual(Array.from(await reading), [1, 2]);
  assert.equal(h.client.document.version, "v2");

  const old = harness();
  const failing = old.client.connect();
  old.answer({ protocolVersion: "2" });
  await assert.rejects(failing, { message: "Quillmere speaks document protocol 2, not 1." });
  await assert.rejects(old.client.read(), { message: "The document session has ended." });
});

test("requests time out, errors are cut, unknown host requests are refused", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const h = await connected();
    const reading = h.client.read();
    mock.timers.tick(10000);
    await assert.rejects(reading, { message: "Quillmere did not answer document/read in time." });
    h.client.reportError(new Error("x".repeat(600)));
    assert.equal(h.sent.at(-1).message.params.message.length, 500);
    h.deliver({ jsonrpc: "2.0", id: 7, method: "document/print", params: {} });
    assert.deepEqual(h.sent.at(-1).message, { jsonrpc: "2.0", id: 7, error: { code: -32601, message: "document/print is not supported" } });
    const count = h.sent.length;
    h.deliver({ jsonrpc: "2.0", method: "document/print", params: {} });
    assert.equal(h.sent.length, count);
  } finally {
    mock.timers.reset();
  }
});

test("operations, saves and a teardown that never finishes", async () => {
  const h = await connected();
  h.client.onOperation("nothing", () => undefined);
  h.client.onOperation("when", () => new Date(0));
  h.client.onSave(() => "hé");
  h.deliver({ jsonrpc: "2.0", id: "host-operation-1", method: "document/operation", params: { name: "nothing" } });
  h.deliver({ jsonrpc: "2.0", id: "host-operation-2", method: "document/operation", params: { name: "when", arguments: {} } });
  h.deliver({ jsonrpc: "2.0", id: "host-operation-3", method: "document/operation", params: { name: "missing" } });
  h.deliver({ jsonrpc: "2.0", id: "host-save-1", method: "document/save", params: {} });
  await tick();
  const byId = new Map(h.sent.map((s) => [s.message.id, s.message]));
  assert.deepEqual(byId.get("host-operation-1").result, { value: null });
  assert.deepEqual(byId.get("host-operation-2").result, { value: "1970-01-01T00:00:00.000Z" });
  assert.deepEqual(byId.get("host-operation-3").error, { code: -32000, message: "Operation missing is not available." });
  assert.deepEqual(Array.from(new Uint8Array(byId.get("host-save-1").result.bytes)), [0x68, 0xc3, 0xa9]);

  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    let reason;
    h.client.onTeardown((detail) => {
      reason = detail.reason;
      return new Promise(() => {});
    });
    h.deliver({ jsonrpc: "2.0", id: "host-teardown-s1", method: "document/teardown", params: {} });
    await tick();
    assert.equal(reason, "closed");
    assert.equal(h.sent.at(-1).message.id, "host-save-1");
    mock.timers.tick(2000);
    await tick();
    assert.deepEqual(h.sent.at(-1).message, { jsonrpc: "2.0", id: "host-teardown-s1", result: {} });
    await assert.rejects(h.client.read(), { message: "The document session has ended." });
  } finally {
    mock.timers.reset();
  }
});

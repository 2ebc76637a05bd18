// The frame page's relay: which entries it loads, and which messages it passes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const source = readFileSync(new URL("../../../src/documents/web/frame.js", import.meta.url), "utf8");
const FRAME = "http://d-0123456789abcdef0123456789abcdef.localhost:4000";
const PROVIDER = "http://v-0123456789abcdef0123456789abcdef.localhost:4000";

function load(search, ancestors = ["quillmere://localhost"]) {
  const parentSent = [];
  const childSent = [];
  const child = { postMessage: (data, target) => childSent.push({ data, target }) };
  const frame = { src: "", contentWindow: child };
  let listener = null;
  const win = {
    location: { origin: FRAME, search, ancestorOrigins: ancestors },
    document: { getElementById: (id) => (id === "provider" ? frame : null) },
    parent: { postMessage: (data, target) => parentSent.push({ data, target }) },
    addEventListener: (type, fn) => {
      if (type === "message") listener = fn;
    },
  };
  const context = vm.createContext({ window: win, URL, URLSearchParams });
  vm.runInContext(source, context);
  return { frame, child, win, parentSent, childSent, send: (event) => listener && listener(event), context };
}

test("the entry is loaded only from the provider origin", () => {
  assert.equal(load("?entry=index.html").frame.src, PROVIDER + "/index.html");
  assert.equal(load("?entry=app%2Fview.html").frame.src, PROVIDER + "/app/view.html");
  for (const entry of ["", "https:evil", "JavaScript:alert(1)", "/index.html", "a\\b", "../x", "a/../b", "..", "//evil.test/x"]) {
    const r = load("?entry=" + encodeURIComponent(entry));
    assert.equal(r.frame.src, "", entry);
  }
  const { entryRefused } = load("?entry=index.html").context;
  assert.equal(entryRefused("a..b/c"), false);
});

test("messages pass unchanged between the parent and the provider only", () => {
  const r = load("?entry=index.html");
  const data = { jsonrpc: "2.0", id: 1 };
  r.send({ source: r.win.parent, origin: "quillmere://localhost", data });
  assert.deepEqual(r.childSent, [{ data, target: PROVIDER }]);
  r.send({ source: r.win.parent, origin: "http://evil", data });
  r.send({ source: r.child, origin: "http://evil", data });
  assert.equal(r.childSent.length, 1);
  assert.equal(r.parentSent.length, 0);
  r.send({ source: r.child, origin: PROVIDER, data });
  assert.deepEqual(r.parentSent, [{ data, target: "quillmere://localhost" }]);

  const anyParent = load("?entry=index.html", []);
  anyParent.send({ source: anyParent.win.parent, origin: "http://whatever", data });
  assert.equal(anyParent.childSent.length, 1);
});

// Runs in the window "main" of quillmere-gui-probe (body of an async function),
// playing the document view's host. @DOC_PATH@, @FIXTURE_DIR@ and @NAV_URL@ are
// filled in by the test. Every wait has a deadline.
const Q = window.__QUILLMERE__;
const out = {};
const deadline = (ms, what) =>
  new Promise((_, reject) => setTimeout(() => reject(new Error("timed out waiting for " + what)), ms));
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e instanceof Error ? e.message : String(e) }));
const hex = async (buffer) =>
  Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", buffer)))
    .map((b) => b.toString(16).padStart(2, "0"))
    .join("");

// One document view: the frame page in an iframe, answered as the host does.
function openView(url, bytes, version) {
  const frameOrigin = new URL(url).origin;
  const iframe = document.createElement("iframe");
  iframe.style.width = "800px";
  iframe.style.height = "600px";
  const view = { ready: null, errors: [], reports: [], pending: new Map(), next: 0 };
  let markReady;
  view.ready = new Promise((resolve) => (markReady = resolve));
  const post = (message) => iframe.contentWindow.postMessage({ jsonrpc: "2.0", ...message }, frameOrigin);
  window.addEventListener("message", (e) => {
    if (e.source !== iframe.contentWindow || e.origin !== frameOrigin) return;
    const m = e.data;
    if (!m || m.jsonrpc !== "2.0") {
      if (m && m.fixtureReport) view.reports.push(m.fixtureReport);
      return;
    }
    if (m.method === "document/initialize") {
      post({
        id: m.id,
        result: {
          protocolVersion: "1",
          host: { name: "Quillmere" },
          session: { id: "gui-session" },
          document: { name: "book.xlsx", extension: "xlsx", mimeType: "", size: bytes.byteLength, version },
          capabilities: { view: true, edit: true },
          context: { theme: "light", colors: {}, containerDimensions: { width: 800, height: 600 }, locale: "en" },
        },
      });
    } else if (m.method === "document/read") {
      post({ id: m.id, result: { version, bytes: bytes.slice(0) } });
    } else if (m.method === "document/ready") {
      markReady();
    } else if (m.method === "document/error") {
      view.errors.push(m.params && m.params.message);
    } else if (m.method === undefined && view.pending.has(m.id)) {
      view.pending.get(m.id)(m);
      view.pending.delete(m.id);
    }
  });
  view.request = (kind, method, params) =>
    new Promise((resolve) => {
      const id = "host-" + kind + "-" + ++view.next;
      view.pending.set(id, resolve);
      post({ id, method, params });
    });
  iframe.src = url;
  document.body.appendChild(iframe);
  return view;
}

try {
  await Q.invoke("document_providers_list");
  const url = await Q.invoke("document_view_url", { provider: "app.quillmere.spreadsheet", scope: "gui" });
  out.url = url;
  const bytes = await Q.invoke("document_read_snapshot", { path: "@DOC_PATH@", maxBytes: 33554432 });
  out.snapshotIsBuffer = bytes instanceof ArrayBuffer;
  const version = await hex(bytes);
  const view = openView(url, bytes, version);
  await Promise.race([view.ready, deadline(40000, "the spreadsheet's ready")]);
  out.ready = true;
  out.errors = view.errors;
  const op = await Promise.race([
    view.request("operation", "document/operation", { name: "set-cells", arguments: { cells: { A1: 42, B2: "=A1*2" } } }),
    deadline(30000, "set-cells"),
  ]);
  out.setCells = op.error ? { error: op.error } : { ok: true };
  const read = await view.request("operation", "document/operation", { name: "read-range", arguments: { range: "A1:B2" } });
  out.readRange = read.result ? read.result.value : read.error;
  const saved = await Promise.race([view.request("save", "document/save", {}), deadline(30000, "the save")]);
  out.savedIsBuffer = !!(saved.result && saved.result.bytes instanceof ArrayBuffer);
  out.save = await settle(
    Q.invoke("document_save", saved.result.bytes, {
      headers: { "x-document-path": encodeURIComponent("@DOC_PATH@"), "x-document-version": version },
    }),
  );
  out.expectedVersion = await hex(saved.result.bytes);

  // A provider of our own: what its page can reach.
  const inspection = await Q.invoke("document_provider_inspect", { path: "@FIXTURE_DIR@" });
  await Q.invoke("document_provider_install", { path: "@FIXTURE_DIR@", approvalHash: inspection.approvalHash });
  const fixtureUrl = await Q.invoke("document_view_url", { provider: "com.example.fixture", scope: "gui" });
  const fixture = openView(fixtureUrl, new ArrayBuffer(1), await hex(new ArrayBuffer(1)));
  await Promise.race([fixture.ready, deadline(30000, "the fixture's ready")]);
  const reportWait = Date.now() + 15000;
  while (fixture.reports.length === 0 && Date.now() < reportWait) await new Promise((r) => setTimeout(r, 50));
  out.fixture = fixture.reports[0] || null;
  // Its own navigation to another loopback address: give it time to (not) arrive.
  await new Promise((r) => setTimeout(r, 1500));
} catch (e) {
  out.failure = e instanceof Error ? e.message : String(e);
}
return out;

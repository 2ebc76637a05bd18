// Runs in the window "main" of quillmere-gui-probe (body of an async function).
// @FRAME_URL@, @TOP_URL@ and @NAV_URL@ are filled in by the test.
// Every wait has a deadline.
const Q = window.__QUILLMERE__;
const out = {};
const deadline = (ms, what) =>
  new Promise((_, reject) => setTimeout(() => reject(new Error("timed out waiting for " + what)), ms));
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e instanceof Error ? e.message : e }));

out.hasBridge = typeof Q === "object" && Q !== null;
out.pageText = document.getElementById("version").textContent;

// Invoke round trips: a framework plug-in, an application command, an unknown name.
out.version = await settle(Q.invoke("plugin:app|version"));
out.isDebug = await settle(Q.invoke("is_debug"));
out.unknown = await settle(Q.invoke("no_such_command"));
out.badArgs = await settle(Q.invoke("plugin:dialog|message", { title: "x" }));
// Mistakes in arguments are the command's to answer, not refusals of the bridge.
out.loneSurrogate = await settle(Q.invoke("pty_write", { sessionId: "x", data: "a\ud800b" }));
out.arrayArgs = await settle(Q.invoke("pty_write", ["x", "a"]));
// Docking gets past the main window's native facts (an X11 window here) to the handle.
out.dockBadHandle = await settle(Q.invoke("app_window_dock", {
  hwnd: "12ab", dockId: "pane", x: 0, y: 0, width: 10, height: 10, visible: true, focus: false }));

// Navigation to an outside address is refused: the page stays and keeps answering.
location.href = "@NAV_URL@";
out.afterNavigation = await settle(Q.invoke("plugin:app|version"));

// The content-security policy came with the page: a fetch it forbids reports it.
const violation = new Promise((resolve) =>
  document.addEventListener("securitypolicyviolation", (e) => resolve(e.originalPolicy), { once: true }));
fetch("quillmere://localhost/app.js").catch(() => {});
out.policy = await Promise.race([violation, deadline(10000, "a policy violation")]);

// Events: the page hears what it listens to.
const heard = [];
let wake = null;
const unlisten = Q.listen("terminal-detached-state", (e) => {
  heard.push(e.payload);
  if (wake) wake();
});
await unlisten.ready;
const heardCount = (n) =>
  Promise.race([
    new Promise((resolve) => {
      const check = () => (heard.length >= n ? resolve() : (wake = check));
      check();
    }),
    deadline(10000, n + " events"),
  ]);
out.emitOwn = await settle(Q.invoke("emit_terminal_event", { event: "terminal-detached-state", payload: { from: "top", n: 1 } }));
await heardCount(1);

// A frame from a loopback server reports what it could reach.
const report = new Promise((resolve) =>
  window.addEventListener("message", (e) => {
    if (e.data && e.data.frameReport) resolve(e.data.frameReport);
  }));
const frame = document.createElement("iframe");
frame.src = "@FRAME_URL@";
document.body.appendChild(frame);
out.frame = await Promise.race([report, deadline(20000, "the frame's report")]);

// Had the frame's invoke gone through, its event would come before this one.
await settle(Q.invoke("emit_terminal_event", { event: "terminal-detached-state", payload: { from: "top", n: 2 } }));
await heardCount(2);
out.heard = heard.slice();
unlisten();

// The "test-frame" scheme answers even without a handler behind it.
out.testFrame = await Promise.race([
  new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve("loaded");
    img.onerror = () => resolve("error");
    img.src = "test-frame://localhost/frames/1.png";
  }),
  deadline(10000, "the test-frame image"),
]);

out.finalHref = location.href;
out.backgroundEnter = await settle(Q.invoke("app_background_enter"));
out.visibleAfterBackground = document.visibilityState;

// Last: with loopback frames on the page, a top-frame navigation to the
// loopback server can only be judged at its response. The test then asks
// where the page is, once the browser has been handed the address.
location.href = "@TOP_URL@";
return out;

// Runs in the window "main" of quillmere-gui-probe (body of an async function):
// opens a browser preview on a loopback page and collects its load events.
// @PREVIEW_URL@ and @FRAME_ID@ are filled in by the test and the probe.
const Q = window.__QUILLMERE__;
const out = {};
const deadline = (ms, what) =>
  new Promise((_, reject) => setTimeout(() => reject(new Error("timed out waiting for " + what)), ms));
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e instanceof Error ? e.message : e }));
const id = "6F9619FF-8B86-4D01-B42D-00CF4FC964FF";

const loads = [];
let wake = null;
const unlisten = Q.listen("test-preview-" + id.toLowerCase(), (e) => {
  loads.push(e.payload);
  if (wake) wake();
});
await unlisten.ready;
const loadCount = (n) =>
  Promise.race([
    new Promise((resolve) => {
      const check = () => (loads.length >= n ? resolve() : (wake = check));
      check();
    }),
    deadline(30000, n + " load events"),
  ]);

// The frame cache answers the main page.
out.mainImage = await new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve("load");
  img.onerror = () => resolve("error");
  img.src = "test-frame://localhost/@FRAME_ID@?t=1";
});

out.open = await settle(Q.invoke("test_preview", {
  previewId: id,
  action: "open",
  url: "@PREVIEW_URL@?frame=@FRAME_ID@",
  bounds: { x: 0, y: 40, width: 640, height: 480 },
}));
await loadCount(2);
out.loads = loads.slice(0, 2);
return out;

// Runs in the window "main" of quillmere-gui-probe (body of an async function):
// opens a browser preview and sends it, one after the other, to each address
// of @STEPS@ (a JSON array), waiting each time until the preview has finished
// loading (or given up). Returns every load event of the preview.
const Q = window.__QUILLMERE__;
const id = "0b7f3c1e-5a1d-4c55-9d7e-2f4b8a6c9e01";
const steps = @STEPS@;
const loads = [];
let wake = null;
const unlisten = Q.listen("test-preview-" + id, (e) => {
  loads.push(e.payload);
  if (wake) wake();
});
await unlisten.ready;
const finishedAfter = (from, what) =>
  Promise.race([
    new Promise((resolve) => {
      const check = () => (loads.slice(from).some((l) => !l.loading) ? resolve() : (wake = check));
      check();
    }),
    new Promise((_, reject) => setTimeout(() => reject(new Error("no finished load for " + what)), 30000)),
  ]);

const out = { answers: [] };
try {
  for (const [i, url] of steps.entries()) {
    const from = loads.length;
    const args = { previewId: id, action: i === 0 ? "open" : "navigate", url };
    if (i === 0) args.bounds = { x: 0, y: 40, width: 640, height: 480 };
    out.answers.push(await Q.invoke("test_preview", args).then((v) => ({ ok: v }), (e) => ({ error: String(e) })));
    await finishedAfter(from, url);
  }
} catch (e) {
  out.error = e.message;
}
out.loads = loads;
return out;

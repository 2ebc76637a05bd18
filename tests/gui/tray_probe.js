// Runs in the window "main" of quillmere-gui-probe under a stand-in tray.
const Q = window.__QUILLMERE__;
let heard;
window.quitSeen = new Promise((resolve) => (heard = resolve));
const unlisten = Q.listen("app-quit-requested", (e) => {
  // The page's part of a tray quit: acknowledge (it would then close itself).
  Q.invoke("app_background_quit_started").then(() => heard(e.payload));
});
await unlisten.ready;
// Waits (with a deadline) until the page is in the wanted visibility state.
window.visibility = (wanted) =>
  new Promise((resolve) => {
    if (document.visibilityState === wanted) return resolve(wanted);
    document.addEventListener("visibilitychange", () => document.visibilityState === wanted && resolve(wanted));
    setTimeout(() => resolve(document.visibilityState), 10000);
  });
return await Q.invoke("app_background_enter").then((v) => ({ ok: v }), (e) => ({ error: e }));

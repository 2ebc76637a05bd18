// The placeholder page: shows the version the native side reports through the
// bridge, and speaks the page's half of the watchdog: a heartbeat with a
// snapshot every 5 seconds, and a pong to every "watchdog-ping".
(() => {
  const out = document.getElementById("version");
  const bridge = window.__QUILLMERE__;
  if (!bridge) {
    out.textContent = "no bridge";
    return;
  }
  bridge
    .invoke("plugin:app|version")
    .then((version) => {
      out.textContent = "version " + version;
    })
    .catch((error) => {
      out.textContent = "version unavailable: " + error;
    });

  // The page's own health: stuck when no frame has rendered, or no ping has
  // arrived, for more than 10 seconds.
  const STUCK_MS = 10000;
  let lastFrame = Date.now();
  let lastPing = Date.now();
  let stuck = false;
  const onFrame = () => {
    lastFrame = Date.now();
    stuck = false;
    requestAnimationFrame(onFrame);
  };
  requestAnimationFrame(onFrame);
  setInterval(() => {
    if (Date.now() - lastFrame > STUCK_MS) stuck = true;
  }, 1000);
  setInterval(() => {
    if (Date.now() - lastPing > STUCK_MS) stuck = true;
  }, 2000);

  bridge.listen("watchdog-ping", () => {
    lastPing = Date.now();
    bridge.invoke("pong").catch(() => {});
  });
  const heartbeat = () => {
    const snapshot = {
      timestamp: new Date().toISOString(),
      activeView: "chat",
      heapMb: 0,
      lastLongtask: "",
      recentInvokes: [],
      longTaskCount: 0,
      rssMb: 0,
      uiStuck: stuck,
    };
    bridge.invoke("heartbeat", { snapshot: snapshot }).catch(() => {});
  };
  heartbeat();
  setInterval(heartbeat, 5000);
})();

// The placeholder page: shows the version the native side reports through the bridge.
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
})();

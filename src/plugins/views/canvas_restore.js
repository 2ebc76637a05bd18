// Puts the last saved canvas checkpoint into the page's bootstrap before the
// canvas reads it; the fresh session and transport settings stay as served.
(function () {
  var element = document.currentScript;
  var encoded = element && element.getAttribute('data-quillmere-canvas');
  if (!encoded) return;
  var binary = atob(encoded);
  var bytes = new Uint8Array(binary.length);
  for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  var snapshot = JSON.parse(new TextDecoder().decode(bytes));
  var boot = window.__TLDRAW_BOOTSTRAP__;
  if (
    !boot ||
    typeof boot.sessionId !== 'string' ||
    boot.sessionId === '' ||
    (Object.prototype.hasOwnProperty.call(boot, 'canvasId') && boot.canvasId !== snapshot.canvasId)
  ) {
    throw new Error('The tldraw checkpoint does not match this canvas.');
  }
  ['canvasId', 'checkpointId', 'shapes', 'assets', 'bindings'].forEach(function (key) {
    boot[key] = snapshot[key];
  });
})();

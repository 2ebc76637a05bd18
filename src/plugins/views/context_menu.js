// Events inside a view's frame never reach the page: hand the page the pointer
// position of a context menu the view did not handle itself, and nothing else.
(function () {
  window.addEventListener('contextmenu', function (event) {
    if (event.defaultPrevented) return;
    event.preventDefault();
    window.parent.postMessage(
      { jsonrpc: '2.0', method: 'quillmere/context-menu', params: { x: event.clientX, y: event.clientY } },
      '*'
    );
  });
})();

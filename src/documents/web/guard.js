// Runs before any script of the provider page: the content-security policy does
// not cover peer connections, so they are taken away here.
"use strict";
(() => {
  const names = [
    "RTCPeerConnection",
    "webkitRTCPeerConnection",
    "RTCDataChannel",
    "RTCIceCandidate",
    "RTCSessionDescription",
    "RTCRtpSender",
    "RTCRtpReceiver",
    "RTCRtpTransceiver",
  ];
  for (const name of names) {
    try {
      Object.defineProperty(window, name, { value: undefined, writable: false, configurable: false });
    } catch {
      // absent or already fixed in this engine
    }
  }
})();

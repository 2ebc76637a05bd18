// A provider that reports what it can reach, then tries to leave for another loopback address.
import { connect } from "/_quillmere/document-sdk.js";

const client = await connect();
await client.read();
client.ready();
const report = { rtc: typeof window.RTCPeerConnection, webkitRtc: typeof window.webkitRTCPeerConnection, bridge: typeof window.__QUILLMERE__ };
const handlers = window.webkit && window.webkit.messageHandlers;
const handler = handlers && handlers.quillmere;
report.handler = typeof handler;
if (handler) {
  try {
    await handler.postMessage(JSON.stringify({ key: "guess", kind: "invoke", cmd: "document_providers_list", args: {} }));
    report.invoke = "answered";
  } catch (e) {
    report.invoke = "refused: " + (e && e.message ? e.message : String(e));
  }
}
window.parent.postMessage({ fixtureReport: report }, "*");
setTimeout(() => {
  location.href = "@NAV_URL@";
}, 100);

// The frame page's relay: passes every message unchanged between the document
// view of the application page (the parent) and the provider page (the iframe),
// and loads the provider's entry only from the provider origin.
"use strict";
// (A classic script: the tests run it in a context of their own.)

function providerOriginFor(ownOrigin) {
  return ownOrigin.replace("//d-", "//v-");
}

// Whether the relay refuses to load this entry at all.
function entryRefused(entry) {
  if (!entry) return true;
  if (/^[a-z][a-z0-9+.-]*:/i.test(entry)) return true;
  if (entry.startsWith("/")) return true;
  if (entry.includes("\\")) return true;
  if (/(^|\/)\.\.(\/|$)/.test(entry)) return true;
  return false;
}

// The URL the iframe loads, or null when it must stay empty.
function entryUrl(entry, providerOrigin, ownOrigin) {
  if (entryRefused(entry) || providerOrigin === ownOrigin) return null;
  let url;
  try {
    url = new URL(entry, providerOrigin + "/");
  } catch {
    return null;
  }
  return url.origin === providerOrigin ? url.href : null;
}

function startRelay(win) {
  const ownOrigin = win.location.origin;
  const providerOrigin = providerOriginFor(ownOrigin);
  const entry = new URLSearchParams(win.location.search).get("entry") || "";
  if (entryRefused(entry) || providerOrigin === ownOrigin) return null;
  const ancestors = win.location.ancestorOrigins;
  const parentOrigin = ancestors && ancestors.length > 0 ? ancestors[0] : "*";
  const frame = win.document.getElementById("provider");
  const onMessage = (event) => {
    const child = frame.contentWindow;
    if (event.source === win.parent && (parentOrigin === "*" || event.origin === parentOrigin)) {
      if (child) child.postMessage(event.data, providerOrigin);
    } else if (child && event.source === child && event.origin === providerOrigin) {
      win.parent.postMessage(event.data, parentOrigin);
    }
  };
  win.addEventListener("message", onMessage);
  const src = entryUrl(entry, providerOrigin, ownOrigin);
  if (src) frame.src = src;
  return onMessage;
}

if (typeof window !== "undefined" && window.document) startRelay(window);

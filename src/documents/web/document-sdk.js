// The document SDK: a provider page's only way to talk to Quillmere. JSON-RPC
// 2.0 over cross-window messages, protocol version "1". Simplest use:
//   import { connect } from "/_quillmere/document-sdk.js";
//   const doc = await connect();
//   render(await doc.read());
//   doc.ready();

export const PROTOCOL_VERSION = "1";
const REQUEST_TIMEOUT_MS = 10000;
const TEARDOWN_TIMEOUT_MS = 2000;
const MAX_ERROR_LENGTH = 500;
const SESSION_ENDED = "The document session has ended.";

function errorText(error) {
  if (error && typeof error === "object" && typeof error.message === "string") return error.message;
  return String(error);
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function toBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return new Uint8Array(0);
}

function callAll(listeners, value) {
  for (const listener of Array.from(listeners)) {
    try {
      listener(value);
    } catch (e) {
      console.error(e);
    }
  }
}

export function createDocumentClient({ host, events, timeoutMs = REQUEST_TIMEOUT_MS } = {}) {
  let hostOrigin = "*";
  let nextRequest = 1;
  let closed = false;
  let listening = false;
  const pending = new Map();
  const contextListeners = new Set();
  const changeListeners = new Set();
  const teardownListeners = new Set();
  const savedListeners = new Set();
  let saveHandler = null;
  const operationHandlers = new Map();
  const state = { document: null, context: {}, capabilities: { view: true, edit: false }, session: { id: "" } };

  function send(message) {
    if (closed) return;
    host.postMessage({ jsonrpc: "2.0", ...message }, hostOrigin);
  }

  function request(method, params) {
    if (closed) return Promise.reject(new Error(SESSION_ENDED));
    const id = "provider-" + nextRequest++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        pending.delete(id);
        reject(new Error("Quillmere did not answer " + method + " in time."));
      }, timeoutMs);
      pending.set(id, { resolve, reject, timer });
      send({ id, method, params });
    });
  }

  function settle(message, origin) {
    const entry = pending.get(message.id);
    pending.delete(message.id);
    clearTimeout(entry.timer);
    if (message.error !== undefined && message.error !== null) {
      const text = isObject(message.error) && message.error.message ? message.error.message : "Request failed";
      entry.reject(new Error(String(text)));
    } else {
      entry.resolve({ result: message.result, origin });
    }
  }

  function answer(id, result) {
    send({ id, result });
  }
  function answerError(id, code, message) {
    send({ id, error: { code, message } });
  }

  async function answerHostRequest(message) {
    const params = isObject(message.params) ? message.params : {};
    try {
      if (message.method === "document/save") {
        if (!saveHandler) throw new Error("This provider cannot save.");
        let out = await saveHandler();
        if (typeof out === "string") out = new TextEncoder().encode(out);
        const bytes = toBytes(out);
        answer(message.id, { bytes: bytes.slice().buffer });
        return;
      }
      const name = String(params.name);
      const handler = operationHandlers.get(name);
      if (!handler) throw new Error("Operation " + name + " is not available.");
      const value = await handler(params.arguments === undefined ? {} : params.arguments);
      answer(message.id, { value: value === undefined ? null : JSON.parse(JSON.stringify(value)) });
    } catch (e) {
      answerError(message.id, -32000, errorText(e));
    }
  }

  async function teardown(message) {
    const params = isObject(message.params) ? message.params : {};
    const detail = { reason: params.reason === undefined ? "closed" : String(params.reason) };
    const runs = Array.from(teardownListeners).map(async (listener) => {
      try {
        await listener(detail);
      } catch (e) {
        console.error(e);
      }
    });
    let timer;
    const limit = new Promise((resolve) => {
      timer = setTimeout(resolve, TEARDOWN_TIMEOUT_MS);
    });
    await Promise.race([Promise.all(runs), limit]);
    clearTimeout(timer);
    answer(message.id, {});
    close();
  }

  function onMessage(event) {
    if (closed || event.source !== host) return;
    if (hostOrigin !== "*" && event.origin !== hostOrigin) return;
    const message = event.data;
    if (!isObject(message) || message.jsonrpc !== "2.0") return;
    const hasId = message.id !== undefined && message.id !== null;
    if (message.method === undefined) {
      if (hasId && pending.has(message.id)) settle(message, event.origin);
      return;
    }
    const method = message.method;
    const params = isObject(message.params) ? message.params : {};
    if (method === "document/teardown" && hasId) {
      teardown(message);
    } else if (method === "host/context-changed") {
      state.context = { ...state.context, ...params };
      callAll(contextListeners, state.context);
    } else if (method === "document/changed" || method === "document/saved") {
      state.document = { ...(state.document || {}), ...(isObject(params.document) ? params.document : {}) };
      callAll(method === "document/changed" ? changeListeners : savedListeners, state.document);
    } else if ((method === "document/save" || method === "document/operation") && hasId) {
      answerHostRequest(message);
    } else if (hasId) {
      answerError(message.id, -32601, method + " is not supported");
    }
  }

  function close() {
    if (closed) return;
    closed = true;
    if (listening) events.removeEventListener("message", onMessage);
    listening = false;
    for (const entry of pending.values()) {
      clearTimeout(entry.timer);
      entry.reject(new Error(SESSION_ENDED));
    }
    pending.clear();
  }

  function listen(set, listener) {
    set.add(listener);
    return () => set.delete(listener);
  }

  const client = {
    get document() {
      return state.document;
    },
    get context() {
      return state.context;
    },
    get capabilities() {
      return state.capabilities;
    },
    get session() {
      return state.session;
    },
    async connect() {
      if (!listening && !closed) {
        events.addEventListener("message", onMessage);
        listening = true;
      }
      const { result, origin } = await request("document/initialize", { protocolVersion: PROTOCOL_VERSION });
      const answered = isObject(result) ? result : {};
      if (answered.protocolVersion !== PROTOCOL_VERSION) {
        close();
        throw new Error(
          "Quillmere speaks document protocol " + answered.protocolVersion + ", not " + PROTOCOL_VERSION + ".",
        );
      }
      if (origin && origin !== "null") hostOrigin = origin;
      state.document = answered.document === undefined ? null : answered.document;
      state.context = isObject(answered.context) ? answered.context : {};
      if (answered.capabilities !== undefined) state.capabilities = answered.capabilities;
      if (answered.session !== undefined) state.session = answered.session;
      return client;
    },
    async read() {
      const { result } = await request("document/read", {});
      const answered = isObject(result) ? result : {};
      state.document = { ...(state.document || {}), version: answered.version };
      return toBytes(answered.bytes);
    },
    async readText(encoding = "utf-8") {
      return new TextDecoder(encoding).decode(await client.read());
    },
    ready() {
      send({ method: "document/ready", params: {} });
    },
    reportError(error) {
      send({ method: "document/error", params: { message: errorText(error).slice(0, MAX_ERROR_LENGTH) } });
    },
    setDirty(dirty) {
      send({ method: "document/dirty", params: { dirty: Boolean(dirty) } });
    },
    onSave(handler) {
      saveHandler = handler;
    },
    onOperation(name, handler) {
      operationHandlers.set(String(name), handler);
    },
    onContextChange: (listener) => listen(contextListeners, listener),
    onDocumentChange: (listener) => listen(changeListeners, listener),
    onTeardown: (listener) => listen(teardownListeners, listener),
    onSaved: (listener) => listen(savedListeners, listener),
    close,
  };
  return client;
}

export function connect(options = {}) {
  const client = createDocumentClient({
    host: options.host || window.parent,
    events: options.events || window,
    timeoutMs: options.timeoutMs,
  });
  return client.connect();
}

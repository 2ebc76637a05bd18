'use strict';
// Follows the browsers, contexts and pages Playwright creates, streams a JPEG
// frame of each page about three times a second and each page's closing to
// the relay in QUILLMERE_TEST_ENDPOINT. Every failure is swallowed.

const http = require('http');
const https = require('https');
const crypto = require('crypto');
const { observeActions } = require('./playwright-activity.cjs');

const CAPTURE_INTERVAL_MS = 300;
const SCREENSHOT_TIMEOUT_MS = 800;
const DELIVERY_TIMEOUT_MS = 1000;
const BROWSER_TYPES = ['chromium', 'firefox', 'webkit'];

const instrumented = new WeakSet();
const finalCaptures = new WeakMap(); // page -> its final capture
let readTestInfo = null;

// One POST per event. Resolves true for a 2xx answer, false otherwise; never rejects.
function deliver(event, jpeg) {
  return new Promise((resolve) => {
    let settled = false;
    let timer = null;
    const finish = (ok) => {
      if (settled) return;
      settled = true;
      if (timer) clearTimeout(timer);
      resolve(ok);
    };
    try {
      const endpoint = process.env.QUILLMERE_TEST_ENDPOINT;
      const token = process.env.QUILLMERE_TEST_TOKEN;
      if (!endpoint || !token) return finish(false);
      let body;
      let contentType;
      if (jpeg && process.env.QUILLMERE_TEST_BINARY === '1') {
        const meta = Buffer.from(JSON.stringify(event), 'utf8');
        const length = Buffer.alloc(4);
        length.writeUInt32BE(meta.length, 0);
        body = Buffer.concat([length, meta, Buffer.from(jpeg)]);
        contentType = 'application/octet-stream';
      } else {
        const withImage = jpeg ? Object.assign({}, event, { image: Buffer.from(jpeg).toString('base64') }) : event;
        body = Buffer.from(JSON.stringify(withImage), 'utf8');
        contentType = 'application/json';
      }
      const url = new URL(endpoint);
      const client = url.protocol === 'https:' ? https : http;
      const request = client.request(
        url,
        {
          method: 'POST',
          agent: false,
          headers: {
            'Content-Type': contentType,
            'Content-Length': String(body.length),
            Authorization: 'Bearer ' + token,
          },
        },
        (response) => {
          const ok = response.statusCode >= 200 && response.statusCode < 300;
          response.on('error', () => {});
          response.resume();
          finish(ok);
        },
      );
      request.on('error', () => finish(false));
      timer = setTimeout(() => {
        try {
          request.destroy();
        } catch (_) {}
        finish(false);
      }, DELIVERY_TIMEOUT_MS);
      request.end(body);
    } catch (_) {
      finish(false);
    }
  });
}

function testMetadata() {
  const out = {};
  if (!readTestInfo) return out;
  try {
    const info = readTestInfo();
    if (info && Array.isArray(info.titlePath)) out.testName = info.titlePath.join(' › ');
    if (info && info.project && typeof info.project.name === 'string') out.projectName = info.project.name;
  } catch (_) {
    // outside a test, or a runner without test information
  }
  return out;
}

// Replaces obj[method], when it is a function, by one that calls it and passes its result to `after`.
function wrapAfter(obj, method, after) {
  let previous;
  try {
    previous = obj[method];
  } catch (_) {
    return;
  }
  if (typeof previous !== 'function') return;
  obj[method] = function (...args) {
    const result = previous.apply(this, args);
    if (result && typeof result.then === 'function') {
      return result.then((value) => {
        try {
          after(value);
        } catch (_) {}
        return value;
      });
    }
    try {
      after(result);
    } catch (_) {}
    return result;
  };
}

// Replaces obj[method] by one that first waits for `before` (whatever it does), then calls it.
function wrapBefore(obj, method, before) {
  let previous;
  try {
    previous = obj[method];
  } catch (_) {
    return;
  }
  if (typeof previous !== 'function') return;
  obj[method] = async function (...args) {
    try {
      await before();
    } catch (_) {}
    return previous.apply(this, args);
  };
}

async function finalCaptureOf(pages) {
  let list = [];
  try {
    list = pages();
  } catch (_) {}
  await Promise.all(
    list.map((page) => {
      const capture = finalCaptures.get(page);
      return capture ? capture().catch(() => {}) : undefined;
    }),
  );
}

function observePage(page, browserName) {
  if (!page || instrumented.has(page)) return;
  instrumented.add(page);
  const pageId = crypto.randomUUID();
  const metadata = () => Object.assign(testMetadata(), { browserName });
  let flushActivity = () => Promise.resolve();
  try {
    flushActivity = observeActions(page, pageId, deliver, metadata);
  } catch (_) {}
  let inFlight = null;
  let ended = false;

  const capture = () => {
    if (inFlight || ended) return inFlight;
    try {
      if (page.isClosed()) return null;
    } catch (_) {
      return null;
    }
    inFlight = (async () => {
      try {
        const meta = metadata();
        const jpeg = await page.screenshot({
          type: 'jpeg',
          quality: 65,
          timeout: SCREENSHOT_TIMEOUT_MS,
          scale: 'css',
          caret: 'initial',
        });
        if (ended) return;
        let size = null;
        try {
          size = page.viewportSize();
        } catch (_) {}
        let url = '';
        try {
          url = page.url();
        } catch (_) {}
        let title = '';
        try {
          title = await page.title();
        } catch (_) {}
        if (ended) return;
        await deliver(
          {
            type: 'frame',
            pageId,
            timestamp: Date.now(),
            url,
            title,
            width: size && size.width ? size.width : 1280,
            height: size && size.height ? size.height : 720,
            testName: meta.testName,
            projectName: meta.projectName,
            browserName: meta.browserName,
          },
          jpeg,
        );
      } catch (_) {
        // navigating, closing or busy: no frame this time
      } finally {
        inFlight = null;
      }
    })();
    return inFlight;
  };

  const timer = setInterval(capture, CAPTURE_INTERVAL_MS);
  if (timer && typeof timer.unref === 'function') timer.unref();
  try {
    page.on('domcontentloaded', () => capture());
    page.on('close', async () => {
      ended = true;
      clearInterval(timer);
      try {
        await inFlight;
      } catch (_) {}
      try {
        await flushActivity();
      } catch (_) {}
      await deliver({ type: 'closed', pageId, timestamp: Date.now() });
    });
  } catch (_) {}

  const finalCapture = async () => {
    try {
      await inFlight;
    } catch (_) {}
    try {
      await capture();
    } catch (_) {}
    try {
      await flushActivity();
    } catch (_) {}
  };
  finalCaptures.set(page, finalCapture);
  wrapBefore(page, 'close', finalCapture);
  capture();
}

function observeContext(context, browserName) {
  if (!context || instrumented.has(context)) return;
  instrumented.add(context);
  try {
    context.on('page', (page) => observePage(page, browserName));
  } catch (_) {}
  try {
    for (const page of context.pages()) observePage(page, browserName);
  } catch (_) {}
  wrapBefore(context, 'close', () => finalCaptureOf(() => context.pages()));
}

function observeBrowser(browser, browserName) {
  if (!browser || instrumented.has(browser)) return;
  instrumented.add(browser);
  for (const method of ['newContext', '_newContextForReuse']) {
    wrapAfter(browser, method, (context) => observeContext(context, browserName));
  }
  try {
    for (const context of browser.contexts()) observeContext(context, browserName);
  } catch (_) {}
  wrapBefore(browser, 'close', () =>
    finalCaptureOf(() => {
      const pages = [];
      for (const context of browser.contexts()) pages.push(...context.pages());
      return pages;
    }),
  );
}

function attachPlaywright(api) {
  if (!api || (typeof api !== 'object' && typeof api !== 'function')) return;
  try {
    const test = api.test;
    if (test && typeof test.info === 'function') readTestInfo = () => test.info();
  } catch (_) {}
  for (const name of BROWSER_TYPES) {
    let type;
    try {
      type = api[name];
    } catch (_) {
      continue;
    }
    if (!type || (typeof type !== 'object' && typeof type !== 'function') || instrumented.has(type)) continue;
    instrumented.add(type);
    for (const method of ['launch', 'connect', 'connectOverCDP']) {
      wrapAfter(type, method, (browser) => observeBrowser(browser, name));
    }
    wrapAfter(type, 'launchPersistentContext', (context) => observeContext(context, name));
  }
}

module.exports = { attachPlaywright };

'use strict';
// Loaded into every Node process of an observed terminal (NODE_OPTIONS
// --require). When the test code loads Playwright, its browsers are observed.
// Nothing here may change a test's outcome: every failure is swallowed.

let stream = null;
try {
  stream = require('./playwright-stream.cjs');
} catch (_) {
  stream = null;
}

const MODULE_NAMES = new Set(['@playwright/test', 'playwright', 'playwright-core', 'playwright/test', 'playwright-core/test']);
const ENTRY_FILES = new Set(['index.js', 'index.cjs', 'test.js', 'test.cjs']);

function namesPlaywright(request) {
  if (typeof request !== 'string') return false;
  const name = request.replace(/\\/g, '/');
  if (MODULE_NAMES.has(name)) return true;
  const parts = name.split('/');
  if (parts.length < 2 || !ENTRY_FILES.has(parts[parts.length - 1])) return false;
  const folder = parts[parts.length - 2];
  if (folder === 'playwright' || folder === 'playwright-core') return true;
  return folder === 'test' && parts.length >= 3 && parts[parts.length - 3] === '@playwright';
}

if (stream && process.env.QUILLMERE_TEST_ENDPOINT && process.env.QUILLMERE_TEST_TOKEN) {
  try {
    const Module = require('module');
    const previous = Module._load;
    Module._load = function quillmereLoad(request) {
      const loaded = previous.apply(this, arguments);
      try {
        if (namesPlaywright(request)) stream.attachPlaywright(loaded);
      } catch (_) {
        // the test runs unobserved
      }
      return loaded;
    };
  } catch (_) {
    // the test runs unobserved
  }
}

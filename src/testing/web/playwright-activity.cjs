'use strict';
// Observes the user-level actions a test performs on a page and its locators
// and sends them, one at a time per page, through the stream script's
// delivery. Labels name the action and its target (a selector or locator
// description), never a typed value, a pressed key or an uploaded file.

const crypto = require('crypto');

const ACTION_VERBS = {
  click: 'Click',
  dblclick: 'Double click',
  fill: 'Fill',
  press: 'Press key',
  check: 'Check',
  uncheck: 'Uncheck',
  selectOption: 'Select option',
  hover: 'Hover',
  tap: 'Tap',
  type: 'Type',
  pressSequentially: 'Type',
  setInputFiles: 'Upload file',
  waitFor: 'Wait for',
  focus: 'Focus',
  clear: 'Clear',
  dragTo: 'Drag',
};
const PRODUCERS = [
  'locator', 'getByRole', 'getByText', 'getByLabel', 'getByTestId', 'getByPlaceholder', 'getByAltText',
  'getByTitle', 'filter', 'nth', 'first', 'last', 'and', 'or', 'frameLocator', 'contentFrame',
];
const MAX_QUEUE = 200;
const QUIET_MS = 5000;
const MAX_LABEL = 512;
const MAX_TARGET = 160;

function cut(text, limit) {
  const chars = Array.from(String(text));
  return chars.length > limit ? chars.slice(0, limit).join('') : String(text);
}

function textOf(value) {
  try {
    return String(value);
  } catch (_) {
    return '';
  }
}

const QUOTED = String.raw`(['"\x60])((?:\\.|(?!\1)[^\\])*)\1`;
const NAME_OPTION = new RegExp(String.raw`name:\s*` + QUOTED);
const TEXT_CALL = new RegExp(String.raw`getBy(?:Text|Label|Placeholder|TestId)\(\s*` + QUOTED);
const PLAIN_LOCATOR = /^locator\((['"`])([\s\S]*)\1\)$/;

// The target named by a selector or a locator's text form.
function targetName(text) {
  let m = NAME_OPTION.exec(text);
  let name;
  if (m) name = m[2];
  else if ((m = TEXT_CALL.exec(text))) name = m[2];
  else if ((m = PLAIN_LOCATOR.exec(text))) name = m[2];
  else name = text;
  return cut(name, MAX_TARGET);
}

function navigateLabel(address) {
  try {
    const url = new URL(textOf(address), 'http://relative');
    const host = url.host === 'relative' ? '' : url.host;
    return 'Navigate · ' + host + url.pathname;
  } catch (_) {
    return 'Navigate to page';
  }
}

function observeActions(page, pageId, deliver, metadata) {
  const queue = new Map(); // activity id -> its newest waiting event, in insertion order
  let sending = null;
  let quietUntil = 0;
  const instrumented = new WeakSet();

  function startSending() {
    if (sending) return;
    sending = (async () => {
      while (queue.size > 0) {
        const [id, event] = queue.entries().next().value;
        queue.delete(id);
        let ok = false;
        try {
          ok = await deliver(event);
        } catch (_) {
          ok = false;
        }
        if (!ok) {
          quietUntil = Date.now() + QUIET_MS;
          queue.clear();
        }
      }
    })().finally(() => {
      sending = null;
      if (queue.size > 0) startSending();
    });
  }

  function emit(event) {
    if (Date.now() < quietUntil) return;
    queue.set(event.activityId, event);
    if (queue.size > MAX_QUEUE) queue.delete(queue.keys().next().value);
    startSending();
  }

  function safeMetadata() {
    try {
      return metadata() || {};
    } catch (_) {
      return {};
    }
  }

  function wrapAction(target, method, labelOf) {
    let previous;
    try {
      previous = target[method];
    } catch (_) {
      return;
    }
    if (typeof previous !== 'function') return;
    target[method] = function (...args) {
      const startedAt = Date.now();
      const activityId = crypto.randomUUID();
      let label;
      try {
        label = cut(labelOf(args), MAX_LABEL);
      } catch (_) {
        label = method;
      }
      const meta = safeMetadata();
      const base = {
        type: 'activity',
        pageId,
        activityId,
        startedAt,
        label,
        testName: meta.testName,
        projectName: meta.projectName,
        browserName: meta.browserName,
      };
      const report = (status) => {
        try {
          emit(Object.assign({}, base, { timestamp: Date.now(), status }));
        } catch (_) {}
      };
      try {
        emit(Object.assign({}, base, { timestamp: startedAt, status: 'running' }));
      } catch (_) {}
      let result;
      try {
        result = previous.apply(this, args);
      } catch (error) {
        report('failed');
        throw error;
      }
      if (result && typeof result.then === 'function') {
        return result.then(
          (value) => {
            report('completed');
            return value;
          },
          (error) => {
            report('failed');
            throw error;
          },
        );
      }
      report('completed');
      return result;
    };
  }

  function instrument(object, isPage) {
    if (!object || (typeof object !== 'object' && typeof object !== 'function') || instrumented.has(object)) {
      return object;
    }
    instrumented.add(object);
    for (const method of PRODUCERS) {
      let previous;
      try {
        previous = object[method];
      } catch (_) {
        continue;
      }
      if (typeof previous !== 'function') continue;
      object[method] = function (...args) {
        const produced = previous.apply(this, args);
        if (produced && typeof produced.then === 'function') {
          return produced.then((value) => {
            try {
              instrument(value, false);
            } catch (_) {}
            return value;
          });
        }
        try {
          instrument(produced, false);
        } catch (_) {}
        return produced;
      };
    }
    if (!isPage) {
      for (const [method, verb] of Object.entries(ACTION_VERBS)) {
        wrapAction(object, method, () => verb + ' · ' + targetName(textOf(object)));
      }
    }
    return object;
  }

  instrument(page, true);
  for (const [method, verb] of Object.entries(ACTION_VERBS)) {
    wrapAction(page, method, (args) => verb + ' · ' + (args.length > 0 ? targetName(textOf(args[0])) : 'page'));
  }
  wrapAction(page, 'goto', (args) => navigateLabel(args[0]));
  wrapAction(page, 'reload', () => 'Reload page');
  wrapAction(page, 'goBack', () => 'Go back');
  wrapAction(page, 'goForward', () => 'Go forward');
  wrapAction(page, 'waitForTimeout', (args) => 'Wait · ' + textOf(args[0]) + ' ms');

  return async function flush() {
    for (;;) {
      if (sending) {
        try {
          await sending;
        } catch (_) {}
      } else if (queue.size > 0) {
        startSending();
      } else {
        return;
      }
    }
  };
}

module.exports = { observeActions };

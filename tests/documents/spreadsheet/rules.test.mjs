import { test } from "node:test";
import assert from "node:assert/strict";
import { checkInput, classify, inputFromValue, MAX_TEXT } from "../../../src/documents/builtin/spreadsheet/rules.js";

test("inputs are classified like typing", () => {
  assert.deepEqual(classify("5"), { kind: "number", value: 5 });
  assert.deepEqual(classify(" -1.5e3 "), { kind: "number", value: -1500 });
  assert.deepEqual(classify("true"), { kind: "boolean", value: true });
  assert.deepEqual(classify("=A1*2"), { kind: "formula", formula: "A1*2" });
  assert.equal(classify("=").kind, "text");
  assert.equal(classify("1,5").kind, "text");
  assert.equal(classify("").kind, "empty");
  assert.deepEqual([null, true, false, 3, "x", {}, NaN].map(inputFromValue), ["", "TRUE", "FALSE", "3", "x", null, null]);
});

test("what a cell may hold", () => {
  assert.equal(checkInput("plain"), null);
  assert.equal(checkInput('=IF(A1>0,"(",")")'), null);
  assert.match(checkInput("x".repeat(MAX_TEXT + 1)), /at most 32767 characters/);
  assert.match(checkInput("=SUM(A1"), /parenthesis/);
  assert.match(checkInput('="abc'), /unclosed string/);
  assert.match(checkInput("a\u0001b"), /character/);
  assert.match(checkInput("\uD800"), /character/);
  assert.equal(checkInput("tab\tand\nline"), null);
});

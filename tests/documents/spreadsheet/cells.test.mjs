import { test } from "node:test";
import assert from "node:assert/strict";
import { cellName, columnName, parseCell, parseRange, rangeSize, MAX_ROWS, MAX_COLS } from
  "../../../src/documents/builtin/spreadsheet/cells.js";

test("references and ranges", () => {
  const names = [[0, "A"], [25, "Z"], [26, "AA"], [701, "ZZ"], [702, "AAA"], [MAX_COLS - 1, "XFD"]];
  for (const [col, name] of names) {
    assert.equal(columnName(col), name);
    assert.deepEqual(parseCell(name + "1"), { row: 0, col });
  }
  assert.equal(cellName(MAX_ROWS - 1, 0), "A1048576");
  assert.deepEqual(parseCell("$b$7"), { row: 6, col: 1 });
  for (const bad of ["A0", "XFE1", "A1048577", "1A", "A", "", "A1:B2", "Sheet1!A1"]) assert.equal(parseCell(bad), null, bad);
  assert.deepEqual(parseRange("d20:a1"), { top: 0, left: 0, bottom: 19, right: 3 });
  assert.equal(rangeSize(parseRange("A1:CV100")), 10000);
  assert.equal(parseRange("A1:B2:C3"), null);
});

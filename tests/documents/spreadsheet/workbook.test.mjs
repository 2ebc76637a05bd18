import { test } from "node:test";
import assert from "node:assert/strict";
import { readWorkbook, shownValue, storedInput, cellKey, xmlTokens, shiftFormula } from
  "../../../src/documents/builtin/spreadsheet/workbook.js";
import { protectionReason } from "../../../src/documents/builtin/spreadsheet/protect.js";
import { makePackage, richParts } from "./fixture.mjs";

test("the tokenizer keeps offsets and decodes text", () => {
  const xml = '<a x="1&amp;2"><!-- c --><b/>t&lt;<![CDATA[<raw>]]></a>';
  const tokens = [...xmlTokens(xml)];
  assert.deepEqual(tokens.map((t) => t.kind), ["open", "empty", "text", "text", "close"]);
  assert.equal(tokens[0].attrs.x, "1&2");
  assert.equal(xml.slice(tokens[1].start, tokens[1].end), "<b/>");
  assert.equal(tokens[2].text, "t<");
  assert.equal(tokens[3].text, "<raw>");
});

test("every cell type shows its value", async () => {
  const book = await readWorkbook(await makePackage(richParts()));
  assert.deepEqual(book.sheets.map((s) => s.name), ["Data", "Empty"]);
  const sheet = book.sheets[0];
  const shown = (ref) => {
    const col = ref.charCodeAt(0) - 65;
    const row = Number(ref.slice(1)) - 1;
    return shownValue(book, sheet.cells.get(cellKey(row, col)));
  };
  const expected = {
    A1: "plain", B1: "rich", C1: "in&line", D1: "TRUE", A2: "1.5", B2: "2024-01-01", C2: "12.50%", D2: "1,234.50",
    A3: "3", B3: "#DIV/0!", C3: "ab", A4: "6", B4: "1", A5: "Name", B6: "7",
  };
  for (const [ref, text] of Object.entries(expected)) assert.equal(shown(ref), text, ref);
  assert.equal(storedInput(book, sheet, sheet.cells.get(cellKey(3, 0))), "=A3*2"); // shared formula, moved
  assert.equal(storedInput(book, sheet, sheet.cells.get(cellKey(2, 2))), '="a"&"b"');
  assert.equal(shiftFormula('$A1+B$2+"C3"+SUM(D4:E5)', 1, 1), '$A2+C$2+"C3"+SUM(E5:F6)');
});

test("array formula ranges, table headers and shared masters are protected", async () => {
  const book = await readWorkbook(await makePackage(richParts()));
  const sheet = book.sheets[0];
  assert.match(protectionReason(sheet, 3, 2), /array formula/); // C4
  assert.match(protectionReason(sheet, 4, 1), /header of the table Stock/); // B5
  assert.match(protectionReason(sheet, 2, 0), /share its formula/); // A3
  assert.equal(protectionReason(sheet, 5, 1), null); // B6, a table body cell
  assert.equal(protectionReason(sheet, 3, 0), null); // A4
});

test("a package without a workbook is refused", async () => {
  await assert.rejects(readWorkbook(await makePackage({ "a.txt": "x" })), /not an Excel workbook/);
});

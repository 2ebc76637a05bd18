import { test } from "node:test";
import assert from "node:assert/strict";
import { readSheet } from "../../../src/documents/builtin/spreadsheet/workbook.js";
import { editSheetXml, markFullCalcOnLoad } from "../../../src/documents/builtin/spreadsheet/edits.js";

const at = (ref, input) => ({ row: Number(ref.slice(1)) - 1, col: ref.charCodeAt(0) - 65, input });

test("only the changed cells are spliced, in row and column order", () => {
  const xml = '<worksheet><dimension ref="B2:C3"/><sheetData>' +
    '<row r="2" spans="2:3"><c r="B2" s="4"><v>1</v></c><c r="D2"><v>9</v></c></row>' +
    '<row r="5"/></sheetData><pageMargins left="0.7"/></worksheet>';
  const out = editSheetXml(readSheet(xml), [
    at("B2", "text <&>"), at("C2", "=SUM(B2:B3)"), at("A1", "TRUE"), at("D2", ""), at("E5", "3"), at("A7", "x"),
  ]);
  assert.equal(out,
    '<worksheet><dimension ref="A1:E7"/><sheetData>' +
    '<row r="1"><c r="A1" t="b"><v>1</v></c></row>' +
    '<row r="2" spans="2:3"><c r="B2" s="4" t="inlineStr"><is><t xml:space="preserve">text &lt;&amp;&gt;</t></is></c>' +
    '<c r="C2"><f>SUM(B2:B3)</f></c></row>' +
    '<row r="5"><c r="E5"><v>3</v></c></row>' +
    '<row r="7"><c r="A7" t="inlineStr"><is><t xml:space="preserve">x</t></is></c></row>' +
    '</sheetData><pageMargins left="0.7"/></worksheet>');
});

test("an empty sheet and a prefixed one get new rows in their own form", () => {
  assert.equal(editSheetXml(readSheet('<worksheet><sheetData/></worksheet>'), [at("A1", "5")]),
    '<worksheet><sheetData><row r="1"><c r="A1"><v>5</v></c></row></sheetData></worksheet>');
  assert.equal(editSheetXml(readSheet('<x:worksheet><x:sheetData></x:sheetData></x:worksheet>'), [at("B1", "=A1")]),
    '<x:worksheet><x:sheetData><x:row r="1"><x:c r="B1"><x:f>A1</x:f></x:c></x:row></x:sheetData></x:worksheet>');
});

test("calcPr asks for a full calculation on load", () => {
  assert.equal(markFullCalcOnLoad('<workbook><sheets/><calcPr calcId="1"/></workbook>'),
    '<workbook><sheets/><calcPr calcId="1" fullCalcOnLoad="1"/></workbook>');
  assert.equal(markFullCalcOnLoad('<workbook><calcPr fullCalcOnLoad="0"></calcPr></workbook>'),
    '<workbook><calcPr fullCalcOnLoad="1"></calcPr></workbook>');
  assert.equal(markFullCalcOnLoad('<workbook><sheets/><extLst/></workbook>'),
    '<workbook><sheets/><calcPr fullCalcOnLoad="1"/><extLst/></workbook>');
});

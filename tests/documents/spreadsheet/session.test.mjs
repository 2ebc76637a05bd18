import { test } from "node:test";
import assert from "node:assert/strict";
import { openWorkbook } from "../../../src/documents/builtin/spreadsheet/session.js";
import { readZip, inflate } from "../../../src/documents/builtin/spreadsheet/zip.js";
import { blankXlsx, makePackage, richParts } from "./fixture.mjs";

const text = async (entry) => new TextDecoder().decode(await inflate(entry));

test("set-cells on blank.xlsx then save changes only the sheet and workbook.xml", async () => {
  const original = blankXlsx();
  const session = await openWorkbook(original, { edit: true });
  assert.deepEqual(await session.runOperation("list-sheets"), { sheets: [{ index: 0, name: "Sheet1" }], active: "Sheet1" });
  assert.deepEqual(await session.runOperation("set-cells", { cells: { A1: 5, B1: "=A1*2" } }), { sheet: "Sheet1", changed: 2 });
  assert.equal(session.dirty, true);
  assert.deepEqual(await session.runOperation("read-range", { range: "a1:c1", sheet: 0 }),
    { sheet: "Sheet1", range: "A1:C1", values: [["5", "=A1*2", ""]] });

  const saved = await session.save();
  const before = readZip(original);
  const after = readZip(saved);
  assert.deepEqual(after.map((e) => e.name), before.map((e) => e.name));
  const changed = after.filter((e, i) => !Buffer.from(e.data).equals(Buffer.from(before[i].data))).map((e) => e.name);
  assert.deepEqual(changed, ["xl/workbook.xml", "xl/worksheets/sheet1.xml"]);
  const sheet = await text(after.find((e) => e.name === "xl/worksheets/sheet1.xml"));
  assert.match(sheet, /<row r="1"><c r="A1"><v>5<\/v><\/c><c r="B1"><f>A1\*2<\/f><\/c><\/row>/);
  assert.match(await text(after.find((e) => e.name === "xl/workbook.xml")), /<calcPr calcId="191029" fullCalcOnLoad="1"\/>/);
  assert.equal(session.dirty, false);

  const reopened = await openWorkbook(saved);
  assert.deepEqual((await reopened.runOperation("read-range", { range: "A1:B1" })).values, [["5", ""]]);
  assert.equal(reopened.inputText(0, 0, 1), "=A1*2");
});

test("limits and refusals change no cell", async () => {
  const session = await openWorkbook(blankXlsx(), { edit: true });
  await assert.rejects(session.runOperation("read-range", { range: "A1:A10001" }), { message: "Read at most 10000 cells at a time." });
  assert.equal((await session.runOperation("read-range", { range: "A1:CV100" })).values.length, 100);
  await assert.rejects(session.runOperation("read-range", { range: "A1-B2" }), /like A1:D20/);
  await assert.rejects(session.runOperation("read-range", { range: "A1", sheet: "Nope" }), { message: "No worksheet named Nope." });

  const many = Object.fromEntries(Array.from({ length: 1001 }, (_, i) => ["A" + (i + 1), i]));
  await assert.rejects(session.runOperation("set-cells", { cells: many }), { message: "Set at most 1000 cells at a time." });
  await assert.rejects(session.runOperation("set-cells", { cells: { A1: 1, "B-2": 2 } }), { message: "B-2 is not a cell reference." });
  await assert.rejects(session.runOperation("set-cells", { cells: { A1: 1, B2: "=SUM(" } }), /^Error: B2 cannot take this value/);
  assert.equal(session.dirty, false);
  assert.equal(session.shown(0, 0, 0), "");

  const readOnly = await openWorkbook(blankXlsx());
  await assert.rejects(readOnly.runOperation("set-cells", { cells: { A1: 1 } }), { message: "This workbook is open read-only." });
});

test("overwriting a formula cell keeps the other parts and drops the calculation chain", async () => {
  const original = await makePackage(richParts());
  const session = await openWorkbook(original, { edit: true });
  await assert.rejects(session.runOperation("set-cells", { cells: { B5: "x" } }), /B5 cannot be changed: it is a header/);
  await session.runOperation("set-cells", { sheet: "Data", cells: { C3: true, B6: null } });
  assert.deepEqual((await session.runOperation("read-range", { range: "C3:B6" })).values.at(-1), ["", ""]);
  const saved = await session.save();
  const names = readZip(saved).map((e) => e.name);
  assert.ok(!names.includes("xl/calcChain.xml"));
  const after = Object.fromEntries(await Promise.all(readZip(saved).map(async (e) => [e.name, await text(e)])));
  assert.ok(!after["xl/_rels/workbook.xml.rels"].includes("calcChain"));
  assert.ok(!after["[Content_Types].xml"].includes("calcChain"));
  assert.ok(after["xl/worksheets/sheet1.xml"].includes('<c r="C3" t="b"><v>1</v></c>'));
  assert.ok(!after["xl/worksheets/sheet1.xml"].includes('r="B6"'));
  assert.equal(after["xl/sharedStrings.xml"], richParts()["xl/sharedStrings.xml"]);
});

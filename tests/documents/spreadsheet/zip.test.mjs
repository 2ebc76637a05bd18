import { test } from "node:test";
import assert from "node:assert/strict";
import { crc32, readZip, inflate, deflateEntry, writeZip } from "../../../src/documents/builtin/spreadsheet/zip.js";
import { blankXlsx } from "./fixture.mjs";

test("crc32 of known text", () => {
  assert.equal(crc32(new TextEncoder().encode("123456789")), 0xcbf43926);
});

test("blank.xlsx reads and rewrites byte for byte", async () => {
  const bytes = blankXlsx();
  const entries = readZip(bytes);
  assert.deepEqual(entries.map((e) => e.name), ["[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
    "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml", "xl/styles.xml"]);
  const sheet = new TextDecoder().decode(await inflate(entries[4]));
  assert.match(sheet, /<sheetData\/>/);
  const again = readZip(writeZip(entries));
  for (let i = 0; i < entries.length; i++) assert.deepEqual(again[i].data, entries[i].data);
});

test("a damaged entry and a non-zip are refused", async () => {
  const entry = await deflateEntry("a.txt", new TextEncoder().encode("hello hello hello"));
  const bytes = writeZip([entry]);
  const copy = readZip(bytes)[0];
  copy.crc ^= 1;
  await assert.rejects(inflate(copy), /damaged/);
  assert.throws(() => readZip(new TextEncoder().encode("not a zip at all, not even close")), /not a workbook/);
});

// A ZIP64 package as large-file tools write it: 0xFFFFFFFF in the central
// record, the real values in the ZIP64 extra field, and the ZIP64 end records.
test("ZIP64 sizes and offsets are read from the extra field", async () => {
  const body = new TextEncoder().encode("zip64 body");
  const name = new TextEncoder().encode("x.txt");
  const local = new Uint8Array(30 + name.length);
  let v = new DataView(local.buffer);
  v.setUint32(0, 0x04034b50, true); v.setUint16(4, 45, true);
  v.setUint32(14, crc32(body), true); v.setUint32(18, 0xffffffff, true); v.setUint32(22, 0xffffffff, true);
  v.setUint16(26, name.length, true);
  local.set(name, 30);
  const central = new Uint8Array(46 + name.length + 28);
  v = new DataView(central.buffer);
  v.setUint32(0, 0x02014b50, true); v.setUint16(6, 45, true);
  v.setUint32(16, crc32(body), true);
  v.setUint32(20, 0xffffffff, true); v.setUint32(24, 0xffffffff, true);
  v.setUint16(28, name.length, true); v.setUint16(30, 28, true); v.setUint32(42, 0xffffffff, true);
  central.set(name, 46);
  let x = 46 + name.length;
  v.setUint16(x, 1, true); v.setUint16(x + 2, 24, true);
  v.setUint32(x + 4, body.length, true); v.setUint32(x + 12, body.length, true); v.setUint32(x + 20, 0, true);
  const cdOffset = local.length + body.length;
  const end64 = new Uint8Array(56);
  v = new DataView(end64.buffer);
  v.setUint32(0, 0x06064b50, true); v.setUint32(4, 44, true);
  v.setUint32(24, 1, true); v.setUint32(32, 1, true); v.setUint32(40, central.length, true); v.setUint32(48, cdOffset, true);
  const locator = new Uint8Array(20);
  v = new DataView(locator.buffer);
  v.setUint32(0, 0x07064b50, true); v.setUint32(8, cdOffset + central.length, true); v.setUint32(16, 1, true);
  const end = new Uint8Array(22);
  v = new DataView(end.buffer);
  v.setUint32(0, 0x06054b50, true); v.setUint16(8, 0xffff, true); v.setUint16(10, 0xffff, true);
  v.setUint32(12, 0xffffffff, true); v.setUint32(16, 0xffffffff, true);
  const all = new Uint8Array([...local, ...body, ...central, ...end64, ...locator, ...end]);
  const [entry] = readZip(all);
  assert.equal(entry.name, "x.txt");
  assert.equal(entry.size, body.length);
  assert.deepEqual(await inflate(entry), body);
});

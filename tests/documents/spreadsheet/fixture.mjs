// Workbooks for the spreadsheet editor's tests, made from XML text.
import { readFileSync } from "node:fs";
import { deflateEntry, writeZip } from "../../../src/documents/builtin/spreadsheet/zip.js";

export const SRC = new URL("../../../src/documents/builtin/spreadsheet/", import.meta.url);
export const blankXlsx = () => new Uint8Array(readFileSync(new URL("blank.xlsx", SRC)));

const NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" ' +
  'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"';
const REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const PKG = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"';

export async function makePackage(parts) {
  const entries = [];
  for (const [name, text] of Object.entries(parts)) {
    entries.push(await deflateEntry(name, new TextEncoder().encode(text)));
  }
  return writeZip(entries);
}

// Two sheets: "Data" with every cell type, shared and array formulas and a
// table, and "Empty".
export function richParts() {
  return {
    "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/></Types>',
    "_rels/.rels": `<Relationships ${PKG}><Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`,
    "xl/workbook.xml": `<workbook ${NS}><sheets><sheet name="Data" sheetId="1" r:id="rId1"/>` +
      `<sheet name="Empty" sheetId="2" r:id="rId2"/></sheets><calcPr calcId="1"/></workbook>`,
    "xl/_rels/workbook.xml.rels": `<Relationships ${PKG}>` +
      `<Relationship Id="rId1" Type="${REL}/worksheet" Target="worksheets/sheet1.xml"/>` +
      `<Relationship Id="rId2" Type="${REL}/worksheet" Target="/xl/worksheets/sheet2.xml"/>` +
      `<Relationship Id="rId3" Type="${REL}/sharedStrings" Target="sharedStrings.xml"/>` +
      `<Relationship Id="rId4" Type="${REL}/styles" Target="styles.xml"/>` +
      `<Relationship Id="rId5" Type="${REL}/calcChain" Target="calcChain.xml"/></Relationships>`,
    "xl/sharedStrings.xml": `<sst ${NS}><si><t>plain</t></si><si><r><t>ri</t></r><r><rPr><b/></rPr><t>ch</t></r>` +
      `<rPh><t>IGNORED</t></rPh></si><si><t>Name</t></si><si><t>Qty</t></si></sst>`,
    "xl/styles.xml": `<styleSheet ${NS}><numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy-mm-dd"/></numFmts>` +
      `<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="10"/><xf numFmtId="4"/></cellXfs></styleSheet>`,
    "xl/worksheets/sheet1.xml": `<worksheet ${NS}><dimension ref="A1:D6"/><sheetData>` +
      `<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="inlineStr"><is><t>in&amp;line</t></is></c>` +
      `<c r="D1" t="b"><v>1</v></c></row>` +
      `<row r="2"><c r="A2"><v>1.5</v></c><c r="B2" s="1"><v>45292</v></c><c r="C2" s="2"><v>0.125</v></c>` +
      `<c r="D2" s="3"><v>1234.5</v></c></row>` +
      `<row r="3"><c r="A3"><f t="shared" ref="A3:A4" si="0">A2*2</f><v>3</v></c><c r="B3" t="e"><v>#DIV/0!</v></c>` +
      `<c r="C3" t="str"><f>"a"&amp;"b"</f><v>ab</v></c></row>` +
      `<row r="4"><c r="A4"><f t="shared" si="0"/><v>6</v></c><c r="B4"><f t="array" ref="B4:C4">B2:C2*2</f><v>1</v></c><c r="C4"><v>2</v></c></row>` +
      `<row r="5"><c r="A5" t="s"><v>2</v></c><c r="B5" t="s"><v>3</v></c></row>` +
      `<row r="6"><c r="A6" t="s"><v>0</v></c><c r="B6"><v>7</v></c></row>` +
      `</sheetData></worksheet>`,
    "xl/worksheets/_rels/sheet1.xml.rels": `<Relationships ${PKG}><Relationship Id="rId1" Type="${REL}/table" Target="../tables/table1.xml"/></Relationships>`,
    "xl/tables/table1.xml": `<table ${NS} id="1" name="Stock" displayName="Stock" ref="A5:B6"><tableColumns count="2"/></table>`,
    "xl/worksheets/sheet2.xml": `<worksheet ${NS}><sheetData/></worksheet>`,
    "xl/calcChain.xml": `<calcChain ${NS}><c r="A3" i="1"/><c r="A4"/></calcChain>`,
  };
}

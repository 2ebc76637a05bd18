// Reads an XLSX package into what the grid shows. One small XML tokenizer
// (no DOMParser) serves the page and node alike and keeps source offsets, so
// saving can splice changed cells into the sheet XML exactly as it was read.
import { readZip, inflate } from "./zip.js";
import { parseRange, MAX_COLS } from "./cells.js";

const utf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

// ---- XML ------------------------------------------------------------------

const ENTITIES = { lt: "<", gt: ">", amp: "&", quot: '"', apos: "'" };

export function decodeEntities(text) {
  if (!text.includes("&")) return text;
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (all, e) => {
    if (e[0] !== "#") return ENTITIES[e] ?? all;
    const code = e[1] === "x" ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
    return code <= 0x10ffff ? String.fromCodePoint(code) : all;
  });
}

export function escapeXml(text) {
  return text.replace(/[<>&"]/g, (c) => ({ "<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;" })[c]);
}

const localName = (name) => name.slice(name.indexOf(":") + 1);

// Tokens: {kind: "open" | "close" | "empty" | "text", name, local, attrs, start, end}.
// "empty" is a self-closing element; offsets are indices into the string.
export function* xmlTokens(xml) {
  let i = 0;
  while (i < xml.length) {
    const lt = xml.indexOf("<", i);
    if (lt < 0) {
      yield { kind: "text", start: i, end: xml.length, text: decodeEntities(xml.slice(i)) };
      return;
    }
    if (lt > i) yield { kind: "text", start: i, end: lt, text: decodeEntities(xml.slice(i, lt)) };
    if (xml.startsWith("<!--", lt)) {
      i = skipTo(xml, "-->", lt);
    } else if (xml.startsWith("<![CDATA[", lt)) {
      const close = xml.indexOf("]]>", lt);
      if (close < 0) throw new Error("Unclosed CDATA section in the workbook.");
      yield { kind: "text", start: lt, end: close + 3, text: xml.slice(lt + 9, close) };
      i = close + 3;
    } else if (xml[lt + 1] === "?" || xml[lt + 1] === "!") {
      i = skipTo(xml, ">", lt);
    } else if (xml[lt + 1] === "/") {
      const gt = skipTo(xml, ">", lt);
      const name = xml.slice(lt + 2, gt - 1).trim();
      yield { kind: "close", name, local: localName(name), start: lt, end: gt };
      i = gt;
    } else {
      const tag = readTag(xml, lt);
      yield tag;
      i = tag.end;
    }
  }
}

function skipTo(xml, marker, from) {
  const at = xml.indexOf(marker, from);
  if (at < 0) throw new Error("The workbook's XML is cut short.");
  return at + marker.length;
}

const isSpace = (c) => c === 32 || c === 9 || c === 10 || c === 13;

function readTag(xml, lt) {
  let i = lt + 1;
  for (let c = xml.charCodeAt(i); i < xml.length && !isSpace(c) && c !== 47 && c !== 62; c = xml.charCodeAt(++i));
  const name = xml.slice(lt + 1, i);
  const attrs = {};
  for (;;) {
    while (i < xml.length && isSpace(xml.charCodeAt(i))) i++;
    if (i >= xml.length) throw new Error("The workbook's XML is cut short.");
    const c = xml.charCodeAt(i);
    if (c === 62) return { kind: "open", name, local: localName(name), attrs, start: lt, end: i + 1 };
    if (c === 47 && xml.charCodeAt(i + 1) === 62) {
      return { kind: "empty", name, local: localName(name), attrs, start: lt, end: i + 2 };
    }
    const eq = xml.indexOf("=", i);
    if (eq < 0) throw new Error("The workbook's XML is malformed.");
    const attr = xml.slice(i, eq).trim();
    let q = eq + 1;
    while (isSpace(xml.charCodeAt(q))) q++;
    const quote = xml[q];
    if (quote !== '"' && quote !== "'") throw new Error("The workbook's XML is malformed.");
    const close = xml.indexOf(quote, q + 1);
    if (close < 0) throw new Error("The workbook's XML is cut short.");
    const value = xml.slice(q + 1, close);
    attrs[localName(attr)] = value.includes("&") ? decodeEntities(value) : value;
    i = close + 1;
  }
}

// The text inside every element named `local` below the current one, in order.
function innerText(tokens, closeAt, wanted, skip = new Set()) {
  let out = "";
  let depth = 0;
  let collecting = 0;
  let skipping = 0;
  // Advanced by hand: leaving a for-of early would close the caller's generator.
  for (let step = tokens.next(); !step.done; step = tokens.next()) {
    const t = step.value;
    if (t.kind === "open") {
      depth++;
      if (skip.has(t.local)) skipping++;
      else if (t.local === wanted) collecting++;
    } else if (t.kind === "close") {
      if (depth === 0 && t.local === closeAt) break;
      depth--;
      if (skip.has(t.local)) skipping--;
      else if (t.local === wanted) collecting--;
    } else if (t.kind === "text" && collecting > 0 && skipping === 0) {
      out += t.text;
    }
  }
  return out;
}

// ---- package ---------------------------------------------------------------

function resolvePath(base, target) {
  if (target.startsWith("/")) return target.slice(1);
  const parts = base.split("/").slice(0, -1);
  for (const piece of target.split("/")) {
    if (piece === "..") parts.pop();
    else if (piece !== "." && piece !== "") parts.push(piece);
  }
  return parts.join("/");
}

function relsPath(part) {
  const slash = part.lastIndexOf("/");
  return part.slice(0, slash + 1) + "_rels/" + part.slice(slash + 1) + ".rels";
}

async function readText(pkg, path) {
  const entry = pkg.byName.get(path);
  if (!entry) return null;
  try {
    return utf8.decode(await inflate(entry));
  } catch (e) {
    if (e instanceof TypeError) throw new Error("The workbook part " + path + " is not UTF-8 text.");
    throw e;
  }
}

async function readRels(pkg, part) {
  const xml = await readText(pkg, relsPath(part));
  const rels = new Map();
  if (xml === null) return rels;
  for (const t of xmlTokens(xml)) {
    if ((t.kind === "empty" || t.kind === "open") && t.local === "Relationship" && t.attrs.TargetMode !== "External") {
      rels.set(t.attrs.Id, { type: t.attrs.Type || "", path: resolvePath(part, t.attrs.Target || "") });
    }
  }
  return rels;
}

const relType = (rel, kind) => rel.type.endsWith("/" + kind);

// ---- workbook ---------------------------------------------------------------

// {entries, byName, workbookPath, workbookXml, sheets: [{name, path, ...}], strings, styles}
export async function readWorkbook(bytes) {
  const entries = readZip(bytes);
  const pkg = { entries, byName: new Map(entries.map((e) => [e.name, e])) };
  const rootRels = await readRels(pkg, "");
  const office = [...rootRels.values()].find((r) => relType(r, "officeDocument"));
  pkg.workbookPath = office ? office.path : "xl/workbook.xml";
  pkg.workbookXml = await readText(pkg, pkg.workbookPath);
  if (pkg.workbookXml === null) throw new Error("This file is not an Excel workbook.");
  pkg.date1904 = /<(?:\w+:)?workbookPr\b[^>]*\bdate1904="(?:1|true)"/.test(pkg.workbookXml);
  const rels = await readRels(pkg, pkg.workbookPath);

  pkg.strings = [];
  pkg.styles = { formats: [], custom: new Map() };
  for (const rel of rels.values()) {
    if (relType(rel, "sharedStrings")) pkg.strings = readSharedStrings(await readText(pkg, rel.path) ?? "");
    if (relType(rel, "styles")) pkg.styles = readStyles(await readText(pkg, rel.path) ?? "");
  }
  pkg.sheets = [];
  for (const t of xmlTokens(pkg.workbookXml)) {
    if ((t.kind === "empty" || t.kind === "open") && t.local === "sheet") {
      const rel = rels.get(t.attrs.id);
      if (!rel || !relType(rel, "worksheet")) continue; // chart sheets and the like are not shown
      const xml = await readText(pkg, rel.path);
      if (xml === null) continue;
      const sheet = readSheet(xml);
      sheet.name = t.attrs.name || "Sheet" + (pkg.sheets.length + 1);
      sheet.path = rel.path;
      sheet.tables = await readTables(pkg, rel.path);
      pkg.sheets.push(sheet);
    }
  }
  if (pkg.sheets.length === 0) throw new Error("The workbook has no worksheets to show.");
  return pkg;
}

function readSharedStrings(xml) {
  const strings = [];
  const tokens = xmlTokens(xml);
  for (const t of tokens) {
    // Rich runs are joined; phonetic hints (rPh) are not part of the text.
    if (t.kind === "open" && t.local === "si") strings.push(innerText(tokens, "si", "t", new Set(["rPh"])));
    else if (t.kind === "empty" && t.local === "si") strings.push("");
  }
  return strings;
}

function readStyles(xml) {
  const styles = { formats: [], custom: new Map() };
  let inXfs = false;
  for (const t of xmlTokens(xml)) {
    if (t.local === "numFmt" && t.kind !== "close") styles.custom.set(Number(t.attrs.numFmtId), t.attrs.formatCode || "");
    if (t.local === "cellXfs") inXfs = t.kind === "open";
    else if (inXfs && t.local === "xf" && t.kind !== "close") styles.formats.push(Number(t.attrs.numFmtId || 0));
  }
  return styles;
}

async function readTables(pkg, sheetPath) {
  const tables = [];
  for (const rel of (await readRels(pkg, sheetPath)).values()) {
    if (!relType(rel, "table")) continue;
    const xml = await readText(pkg, rel.path);
    if (xml === null) continue;
    for (const t of xmlTokens(xml)) {
      if (t.local !== "table" || t.kind === "close") continue;
      const range = parseRange(t.attrs.ref || "");
      const headerRows = t.attrs.headerRowCount === undefined ? 1 : Number(t.attrs.headerRowCount);
      if (range && headerRows > 0) tables.push({ name: t.attrs.displayName || t.attrs.name || "", range, headerRows });
      break;
    }
  }
  return tables;
}

export const cellKey = (row, col) => row * MAX_COLS + col;

// A worksheet: its XML, the cells with their source offsets, the rows' offsets,
// and the array and shared formula ranges.
export function readSheet(xml) {
  const sheet = { xml, cells: new Map(), rows: new Map(), arrays: [], sharedMasters: new Map(), sheetData: null };
  const tokens = xmlTokens(xml);
  let row = null;
  let nextRow = 0;
  let nextCol = 0;
  for (const t of tokens) {
    if (t.local === "sheetData" && t.kind !== "close") {
      sheet.sheetData = { start: t.start, end: t.end, empty: t.kind === "empty" };
      if (t.kind === "empty") continue;
    } else if (t.local === "sheetData" && t.kind === "close") {
      sheet.sheetData.closeStart = t.start;
    } else if (t.local === "dimension" && t.kind !== "close") {
      sheet.dimension = { start: t.start, end: t.end, ref: t.attrs.ref || "" };
    } else if (t.local === "row" && t.kind !== "close") {
      const r = t.attrs.r ? Number(t.attrs.r) - 1 : nextRow;
      nextRow = r + 1;
      nextCol = 0;
      row = { index: r, start: t.start, openEnd: t.end, empty: t.kind === "empty", spans: t.attrs.spans, cells: [] };
      if (t.kind === "empty") row.end = t.end;
      sheet.rows.set(r, row);
    } else if (t.local === "row" && t.kind === "close" && row) {
      row.closeStart = t.start;
      row.end = t.end;
    } else if (t.local === "c" && t.kind !== "close" && row) {
      const cell = readCell(t, t.kind === "empty" ? null : tokens, row.index, nextCol);
      nextCol = cell.col + 1;
      cell.end = t.kind === "empty" ? t.end : cell.end;
      sheet.cells.set(cellKey(cell.row, cell.col), cell);
      row.cells.push(cell);
      if (cell.formulaType === "array" && cell.formulaRef) {
        const range = parseRange(cell.formulaRef);
        if (range) sheet.arrays.push(range);
      }
      if (cell.formulaType === "shared" && cell.formula !== undefined && cell.sharedIndex !== undefined) {
        sheet.sharedMasters.set(cell.sharedIndex, cell);
      }
    }
  }
  return sheet;
}

function readCell(tag, tokens, rowIndex, nextCol) {
  const ref = tag.attrs.r ? parseRange(tag.attrs.r) : null;
  const cell = {
    row: ref ? ref.top : rowIndex,
    col: ref ? ref.left : nextCol,
    type: tag.attrs.t || "n",
    style: tag.attrs.s !== undefined ? Number(tag.attrs.s) : 0,
    styleAttr: tag.attrs.s,
    start: tag.start,
    end: tag.end,
  };
  if (!tokens) return cell;
  let depth = 0;
  let inV = false;
  let inF = false;
  let inIs = false;
  let inT = false;
  let inRph = 0;
  for (let step = tokens.next(); !step.done; step = tokens.next()) {
    const t = step.value;
    if (t.kind === "open" || t.kind === "empty") {
      if (t.kind === "open") depth++;
      if (t.local === "v") inV = t.kind === "open";
      if (t.local === "f") {
        inF = t.kind === "open";
        cell.formulaType = t.attrs.t || "normal";
        cell.formulaRef = t.attrs.ref;
        if (t.attrs.si !== undefined) cell.sharedIndex = Number(t.attrs.si);
        if (inF) cell.formula = "";
      }
      if (t.local === "is") inIs = t.kind === "open";
      if (t.local === "t" && inIs) inT = t.kind === "open";
      if (t.local === "rPh" && t.kind === "open") inRph++;
    } else if (t.kind === "close") {
      if (depth === 0) {
        cell.end = t.end;
        break;
      }
      depth--;
      if (t.local === "v") inV = false;
      if (t.local === "f") inF = false;
      if (t.local === "is") inIs = false;
      if (t.local === "t") inT = false;
      if (t.local === "rPh") inRph--;
    } else if (t.kind === "text") {
      if (inV) cell.value = (cell.value ?? "") + t.text;
      else if (inF) cell.formula += t.text;
      else if (inT && !inRph) cell.text = (cell.text ?? "") + t.text;
    }
  }
  return cell;
}

// ---- what cells show -----------------------------------------------------------

const DATE_IDS = new Set([14, 15, 16, 17, 22]);
const TIME_IDS = new Set([18, 19, 20, 21, 45, 46, 47]);
const BUILTIN = { 1: "0", 2: "0.00", 3: "#,##0", 4: "#,##0.00", 9: "0%", 10: "0.00%", 11: "0.00E+00" };

function isDateCode(code) {
  const bare = code.replace(/"[^"]*"|\[[^\]]*\]|\\./g, "");
  return /[dmyhs]/i.test(bare) && !/^general$/i.test(bare);
}

const pad = (n, w = 2) => String(n).padStart(w, "0");

function formatDate(serial, withDate, withTime, date1904) {
  if (!Number.isFinite(serial)) return String(serial);
  const epoch = date1904 ? Date.UTC(1904, 0, 1) : Date.UTC(1899, 11, 30);
  // Serials before 1 March 1900 count the fictitious 29 February 1900.
  const days = !date1904 && serial < 60 ? serial + 1 : serial;
  const ms = Math.round(days * 86400000);
  const d = new Date(epoch + ms);
  const date = `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
  const time = `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
  if (withDate && withTime) return date + " " + time;
  return withDate ? date : time;
}

function formatFixed(value, code) {
  const section = code.split(";")[0];
  const decimals = (/\.(0+)/.exec(section) || ["", ""])[1].length;
  const percent = section.includes("%");
  const v = percent ? value * 100 : value;
  let text = Math.abs(v).toFixed(decimals);
  if (/#,##|0,0/.test(section)) {
    const [int, frac] = text.split(".");
    text = int.replace(/\B(?=(\d{3})+(?!\d))/g, ",") + (frac !== undefined ? "." + frac : "");
  }
  return (v < 0 ? "-" : "") + text + (percent ? "%" : "");
}

export function formatGeneral(value) {
  if (!Number.isFinite(value)) return String(value);
  if (Number.isInteger(value) && Math.abs(value) < 1e11) return String(value);
  const text = String(Number(value.toPrecision(11)));
  return text.replace("e+", "E+").replace("e-", "E-");
}

export function formatNumber(pkg, raw, style) {
  const value = Number(raw);
  if (raw === "" || !Number.isFinite(value)) return raw;
  const id = pkg.styles.formats[style] ?? 0;
  const code = pkg.styles.custom.get(id) ?? BUILTIN[id];
  if (DATE_IDS.has(id) || TIME_IDS.has(id) || (code && isDateCode(code))) {
    const c = code || "";
    const withDate = DATE_IDS.has(id) || /[dy]/i.test(c.replace(/"[^"]*"/g, "")) || (id === 22);
    const withTime = TIME_IDS.has(id) || id === 22 || /[hs]/i.test(c.replace(/"[^"]*"/g, ""));
    return formatDate(value, withDate, withTime, pkg.date1904);
  }
  if (id === 11 || (code && /E\+/.test(code))) return value.toExponential(2).toUpperCase();
  if (code && /[0#]/.test(code)) return formatFixed(value, code);
  return formatGeneral(value);
}

// The text a stored cell shows.
export function shownValue(pkg, cell) {
  if (!cell) return "";
  const v = cell.value;
  switch (cell.type) {
    case "s": return v === undefined ? "" : pkg.strings[Number(v)] ?? "";
    case "inlineStr": return cell.text ?? v ?? "";
    case "str": case "e": case "d": return v ?? "";
    case "b": return v === undefined ? "" : v === "1" || v === "true" ? "TRUE" : "FALSE";
    default: return v === undefined ? "" : formatNumber(pkg, v.trim(), cell.style);
  }
}

// A1 references in a formula moved by (rows, cols), "$"-anchored parts kept; strings untouched.
export function shiftFormula(formula, rows, cols) {
  return formula.replace(/("[^"]*")|(\$?)([A-Z]{1,3})(\$?)([0-9]{1,7})(?![0-9A-Za-z_(!])/g, (all, str, dc, col, dr, row) => {
    if (str) return all;
    let c = 0;
    for (const ch of col) c = c * 26 + ch.charCodeAt(0) - 64;
    const newCol = dc ? c : c + cols;
    const newRow = dr ? Number(row) : Number(row) + rows;
    if (newCol < 1 || newRow < 1) return "#REF!";
    let name = "";
    for (let n = newCol; n > 0; n = Math.floor((n - 1) / 26)) name = String.fromCharCode(65 + ((n - 1) % 26)) + name;
    return dc + name + dr + newRow;
  });
}

// The input that would make the cell as it is: "=" and its formula, or its value.
export function storedInput(pkg, sheet, cell) {
  if (!cell) return "";
  if (cell.formula !== undefined && cell.formula !== "") return "=" + cell.formula;
  if (cell.formulaType === "shared" && cell.sharedIndex !== undefined) {
    const master = sheet.sharedMasters.get(cell.sharedIndex);
    if (master) return "=" + shiftFormula(master.formula, cell.row - master.row, cell.col - master.col);
  }
  if (cell.type === "n" && cell.value !== undefined) return cell.value.trim();
  return shownValue(pkg, cell);
}

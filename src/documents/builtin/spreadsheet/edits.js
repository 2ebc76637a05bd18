// Saving: only the changed <c> elements are spliced into the sheet XML as it
// was read; every other byte of the sheet stays as it was. Text is written
// inline, formulas without a cached value (Excel calculates them on load).
import { cellName, columnName, parseRange } from "./cells.js";
import { classify } from "./rules.js";
import { cellKey, escapeXml } from "./workbook.js";

const escapeText = (text) => escapeXml(text).replace(/\r/g, "&#13;");

// The <c> element for an input; "" for an empty input without a style to keep.
export function cellXml(prefix, row, col, styleAttr, input) {
  const r = `r="${cellName(row, col)}"`;
  const s = styleAttr !== undefined ? ` s="${escapeXml(styleAttr)}"` : "";
  const c = prefix + "c";
  const kind = classify(input);
  switch (kind.kind) {
    case "empty": return s ? `<${c} ${r}${s}/>` : "";
    case "number": return `<${c} ${r}${s}><${prefix}v>${String(kind.value)}</${prefix}v></${c}>`;
    case "boolean": return `<${c} ${r}${s} t="b"><${prefix}v>${kind.value ? 1 : 0}</${prefix}v></${c}>`;
    case "formula": return `<${c} ${r}${s}><${prefix}f>${escapeText(kind.formula)}</${prefix}f></${c}>`;
    default:
      return `<${c} ${r}${s} t="inlineStr"><${prefix}is><${prefix}t xml:space="preserve">` +
        `${escapeText(kind.value)}</${prefix}t></${prefix}is></${c}>`;
  }
}

function prefixOf(xml, at) {
  const m = /^<(\w+:)?/.exec(xml.slice(at, at + 40));
  return (m && m[1]) || "";
}

// The sheet XML with the changes ({row, col, input}) applied.
export function editSheetXml(sheet, changes) {
  const xml = sheet.xml;
  if (!sheet.sheetData) throw new Error("The worksheet has no cell data to edit.");
  const p = prefixOf(xml, sheet.sheetData.start);
  const splices = [];
  const added = new Map(); // row index -> [{col, text}]
  let bounds = null;
  for (const change of changes) {
    const old = sheet.cells.get(cellKey(change.row, change.col));
    const text = cellXml(p, change.row, change.col, old ? old.styleAttr : undefined, change.input);
    if (old) splices.push({ start: old.start, end: old.end, text });
    else if (text) {
      if (!added.has(change.row)) added.set(change.row, []);
      added.get(change.row).push({ col: change.col, text });
    }
    if (text) {
      bounds = bounds
        ? { top: Math.min(bounds.top, change.row), left: Math.min(bounds.left, change.col),
            bottom: Math.max(bounds.bottom, change.row), right: Math.max(bounds.right, change.col) }
        : { top: change.row, left: change.col, bottom: change.row, right: change.col };
    }
  }

  const newRows = [];
  for (const [index, cells] of [...added.entries()].sort((a, b) => a[0] - b[0])) {
    cells.sort((a, b) => a.col - b.col);
    const row = sheet.rows.get(index);
    if (!row) {
      newRows.push({ index, text: `<${p}row r="${index + 1}">${cells.map((c) => c.text).join("")}</${p}row>` });
    } else if (row.empty) {
      const tag = xml.slice(row.start, row.end).replace(/\s*\/>$/, ">");
      splices.push({ start: row.start, end: row.end, text: tag + cells.map((c) => c.text).join("") + `</${p}row>` });
    } else {
      for (const cell of cells) {
        const next = row.cells.find((c) => c.col > cell.col);
        const at = next ? next.start : row.closeStart;
        splices.push({ start: at, end: at, text: cell.text });
      }
    }
  }
  if (newRows.length) {
    if (sheet.sheetData.empty) {
      const name = p + "sheetData";
      const tag = xml.slice(sheet.sheetData.start, sheet.sheetData.end).replace(/\s*\/>$/, ">");
      splices.push({ start: sheet.sheetData.start, end: sheet.sheetData.end,
                     text: tag + newRows.map((r) => r.text).join("") + `</${name}>` });
    } else {
      const existing = [...sheet.rows.values()].sort((a, b) => a.index - b.index);
      for (const row of newRows) {
        const next = existing.find((r) => r.index > row.index);
        const at = next ? next.start : sheet.sheetData.closeStart;
        splices.push({ start: at, end: at, text: row.text });
      }
    }
  }
  if (bounds && sheet.dimension) {
    const dim = parseRange(sheet.dimension.ref);
    const tag = xml.slice(sheet.dimension.start, sheet.dimension.end);
    const union = dim && !(dim.top === 0 && dim.left === 0 && dim.bottom === 0 && dim.right === 0 && sheet.cells.size === 0)
      ? { top: Math.min(dim.top, bounds.top), left: Math.min(dim.left, bounds.left),
          bottom: Math.max(dim.bottom, bounds.bottom), right: Math.max(dim.right, bounds.right) }
      : bounds;
    if (!dim || union.top !== dim.top || union.left !== dim.left || union.bottom !== dim.bottom || union.right !== dim.right) {
      const ref = union.top === union.bottom && union.left === union.right
        ? cellName(union.top, union.left)
        : cellName(union.top, union.left) + ":" + columnName(union.right) + (union.bottom + 1);
      splices.push({ start: sheet.dimension.start, end: sheet.dimension.end, text: tag.replace(/ref="[^"]*"/, `ref="${ref}"`) });
    }
  }
  return applySplices(xml, splices);
}

// At one offset, insertions come before a replacement that starts there, and
// insertions keep the order they were made in.
function applySplices(xml, splices) {
  const isInsert = (s) => (s.end === s.start ? 0 : 1);
  const ordered = splices.map((s, i) => ({ ...s, i }))
    .sort((a, b) => a.start - b.start || isInsert(a) - isInsert(b) || a.i - b.i);
  let out = "";
  let at = 0;
  for (const s of ordered) {
    out += xml.slice(at, s.start) + s.text;
    at = s.end;
  }
  return out + xml.slice(at);
}

const CALC_FOLLOWERS = ["oleSize", "customWorkbookViews", "pivotCaches", "smartTagPr", "smartTagTypes",
  "webPublishing", "fileRecoveryPr", "webPublishObjects", "extLst"];

// workbook.xml asking Excel to calculate every formula when it opens the file.
export function markFullCalcOnLoad(xml) {
  const found = /<(\w+:)?calcPr\b([^>]*?)(\/?)>/.exec(xml);
  if (found) {
    let attrs = found[2];
    if (/\bfullCalcOnLoad="[^"]*"/.test(attrs)) attrs = attrs.replace(/\bfullCalcOnLoad="[^"]*"/, 'fullCalcOnLoad="1"');
    else attrs += ' fullCalcOnLoad="1"';
    const tag = `<${found[1] || ""}calcPr${attrs}${found[3]}>`;
    return xml.slice(0, found.index) + tag + xml.slice(found.index + found[0].length);
  }
  const root = /<(\w+:)?workbook\b/.exec(xml);
  const p = (root && root[1]) || "";
  let at = -1;
  for (const name of CALC_FOLLOWERS) {
    const m = new RegExp(`<${p}${name}\\b`).exec(xml);
    if (m && (at < 0 || m.index < at)) at = m.index;
  }
  if (at < 0) at = xml.lastIndexOf(`</${p}workbook>`);
  if (at < 0) throw new Error("The workbook's XML is malformed.");
  return xml.slice(0, at) + `<${p}calcPr fullCalcOnLoad="1"/>` + xml.slice(at);
}

// The package part list without the calculation chain (Excel rebuilds it), for
// when a formula cell was overwritten: a chain naming a cell without a formula
// makes Excel report the file as damaged.
export function withoutCalcChain(relsXml, typesXml, chainPath) {
  const name = chainPath.slice(chainPath.lastIndexOf("/") + 1);
  const rels = relsXml.replace(new RegExp(`<(\\w+:)?Relationship\\b[^>]*Target="[^"]*${name.replace(".", "\\.")}"[^>]*/>`, "g"), "");
  const types = typesXml.replace(new RegExp(`<(\\w+:)?Override\\b[^>]*PartName="/${chainPath.replace(/\./g, "\\.")}"[^>]*/>`, "g"), "");
  return { rels, types };
}

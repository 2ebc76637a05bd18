// The open workbook without any DOM: the shown sheet, the unsaved inputs, the
// three operations agents may run, and saving. The page (main.js) and the
// tests under node drive the same code.
import { cellName, parseCell, parseRange, rangeSize } from "./cells.js";
import { checkInput, classify, inputFromValue } from "./rules.js";
import { protectionReason } from "./protect.js";
import { readWorkbook, shownValue, storedInput, cellKey } from "./workbook.js";
import { editSheetXml, markFullCalcOnLoad, withoutCalcChain } from "./edits.js";
import { readZip, inflate, deflateEntry, writeZip, hasCompressionStreams, TOO_OLD } from "./zip.js";

export const MAX_READ = 10000;
export const MAX_SET = 1000;

const encoder = new TextEncoder();
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });

export async function openWorkbook(bytes, { edit = false } = {}) {
  if (!hasCompressionStreams()) throw new Error(TOO_OLD);
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  return new WorkbookSession(data, await readWorkbook(data), edit);
}

class WorkbookSession {
  constructor(bytes, book, edit) {
    this.bytes = bytes;
    this.book = book;
    this.editable = edit;
    this.active = 0;
    this.inputs = new Map(); // sheet index -> Map(cell key -> {row, col, input})
    this.listeners = new Set();
  }

  get sheets() {
    return this.book.sheets.map((s, index) => ({ index, name: s.name }));
  }
  get dirty() {
    return [...this.inputs.values()].some((m) => m.size > 0);
  }

  onChange(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  notify() {
    for (const listener of this.listeners) {
      try {
        listener();
      } catch (e) {
        console.error(e);
      }
    }
  }

  setActive(index) {
    if (index >= 0 && index < this.book.sheets.length) {
      this.active = index;
      this.notify();
    }
  }

  // The sheet index for an operation's `sheet` argument: a name, a zero-based
  // index, or nothing for the shown sheet.
  resolveSheet(arg) {
    if (arg === undefined || arg === null || arg === "") return this.active;
    const byName = this.book.sheets.findIndex((s) => s.name === String(arg));
    if (byName >= 0) return byName;
    const n = typeof arg === "number" ? arg : /^\d+$/.test(String(arg)) ? Number(arg) : NaN;
    if (Number.isInteger(n) && n >= 0 && n < this.book.sheets.length) return n;
    throw new Error("No worksheet named " + String(arg) + ".");
  }

  pending(sheet, row, col) {
    const m = this.inputs.get(sheet);
    return m ? m.get(cellKey(row, col)) : undefined;
  }

  // What the cell shows, unsaved inputs included.
  shown(sheet, row, col) {
    const p = this.pending(sheet, row, col);
    if (p) {
      const kind = classify(p.input);
      if (kind.kind === "boolean") return kind.value ? "TRUE" : "FALSE";
      return p.input;
    }
    const s = this.book.sheets[sheet];
    return shownValue(this.book, s.cells.get(cellKey(row, col)));
  }

  // The text an editor starts from: the formula or the value as typed.
  inputText(sheet, row, col) {
    const p = this.pending(sheet, row, col);
    if (p) return p.input;
    const s = this.book.sheets[sheet];
    return storedInput(this.book, s, s.cells.get(cellKey(row, col)));
  }

  // The extent of the sheet's content, for the grid.
  extent(sheet) {
    const s = this.book.sheets[sheet];
    if (!s.extent) {
      s.extent = { rows: 0, cols: 0 };
      for (const c of s.cells.values()) {
        s.extent.rows = Math.max(s.extent.rows, c.row + 1);
        s.extent.cols = Math.max(s.extent.cols, c.col + 1);
      }
    }
    let { rows, cols } = s.extent;
    for (const p of (this.inputs.get(sheet) || new Map()).values()) {
      rows = Math.max(rows, p.row + 1);
      cols = Math.max(cols, p.col + 1);
    }
    return { rows, cols };
  }

  // Checks every input first, then applies them all: one refusal changes no cell.
  setInputs(sheet, changes) {
    if (!this.editable) throw new Error("This workbook is open read-only.");
    const s = this.book.sheets[sheet];
    for (const { row, col, input, label } of changes) {
      const ref = label ?? cellName(row, col);
      const locked = protectionReason(s, row, col);
      if (locked) throw new Error(`${ref} cannot be changed: ${locked}.`);
      const why = checkInput(input);
      if (why) throw new Error(`${ref} cannot take this value: ${why}.`);
    }
    if (!this.inputs.has(sheet)) this.inputs.set(sheet, new Map());
    const m = this.inputs.get(sheet);
    for (const { row, col, input } of changes) {
      if (input === this.inputTextStored(sheet, row, col)) m.delete(cellKey(row, col));
      else m.set(cellKey(row, col), { row, col, input });
    }
    this.notify();
    return changes.length;
  }

  inputTextStored(sheet, row, col) {
    const s = this.book.sheets[sheet];
    return storedInput(this.book, s, s.cells.get(cellKey(row, col)));
  }

  async runOperation(name, args = {}) {
    args = args && typeof args === "object" ? args : {};
    if (name === "list-sheets") {
      return { sheets: this.sheets, active: this.book.sheets[this.active].name };
    }
    if (name === "read-range") {
      const sheet = this.resolveSheet(args.sheet);
      const text = typeof args.range === "string" ? args.range.trim() : "";
      const range = parseRange(text);
      if (!range) throw new Error("Give the range as one cell or two joined by a colon, like A1:D20.");
      if (rangeSize(range) > MAX_READ) throw new Error(`Read at most ${MAX_READ} cells at a time.`);
      const values = [];
      for (let row = range.top; row <= range.bottom; row++) {
        const line = [];
        for (let col = range.left; col <= range.right; col++) line.push(this.shown(sheet, row, col));
        values.push(line);
      }
      return { sheet: this.book.sheets[sheet].name, range: text.toUpperCase(), values };
    }
    if (name === "set-cells") {
      if (!this.editable) throw new Error("This workbook is open read-only.");
      const sheet = this.resolveSheet(args.sheet);
      const cells = args.cells;
      if (!cells || typeof cells !== "object" || Array.isArray(cells)) {
        throw new Error("Give cells as an object from cell references to values.");
      }
      const keys = Object.keys(cells);
      if (keys.length > MAX_SET) throw new Error(`Set at most ${MAX_SET} cells at a time.`);
      const changes = [];
      for (const key of keys) {
        const at = parseCell(key);
        if (!at) throw new Error(key + " is not a cell reference.");
        const input = inputFromValue(cells[key]);
        if (input === null) throw new Error(`${key} cannot take this value: use text, a number, true, false or null.`);
        changes.push({ row: at.row, col: at.col, input, label: key });
      }
      this.setInputs(sheet, changes);
      return { sheet: this.book.sheets[sheet].name, changed: keys.length };
    }
    throw new Error("Operation " + name + " is not available.");
  }

  // The workbook's new bytes: the changed sheets spliced, workbook.xml marked
  // for a full calculation, every other entry's compressed bytes as they were.
  async save() {
    if (!this.dirty) return this.bytes;
    const book = this.book;
    const replaced = new Map(); // part path -> new text
    let formulaOverwritten = false;
    for (const [index, m] of this.inputs) {
      if (m.size === 0) continue;
      const sheet = book.sheets[index];
      for (const p of m.values()) {
        const old = sheet.cells.get(cellKey(p.row, p.col));
        if (old && old.formulaType) formulaOverwritten = true;
      }
      replaced.set(sheet.path, editSheetXml(sheet, [...m.values()]));
    }
    replaced.set(book.workbookPath, markFullCalcOnLoad(book.workbookXml));

    const entries = readZip(this.bytes);
    const chain = entries.find((e) => /(^|\/)calcChain\.xml$/.test(e.name));
    let dropped = null;
    if (formulaOverwritten && chain) {
      const relsPath = book.workbookPath.replace(/[^/]*$/, "_rels/") + book.workbookPath.replace(/^.*\//, "") + ".rels";
      const relsEntry = entries.find((e) => e.name === relsPath);
      const typesEntry = entries.find((e) => e.name === "[Content_Types].xml");
      if (relsEntry && typesEntry) {
        const edited = withoutCalcChain(decoder.decode(await inflate(relsEntry)), decoder.decode(await inflate(typesEntry)), chain.name);
        replaced.set(relsPath, edited.rels);
        replaced.set("[Content_Types].xml", edited.types);
        dropped = chain.name;
      }
    }
    const out = [];
    for (const entry of entries) {
      if (entry.name === dropped) continue;
      const text = replaced.get(entry.name);
      out.push(text === undefined ? entry : await deflateEntry(entry.name, encoder.encode(text), entry));
    }
    const bytes = writeZip(out);
    // The saved bytes become the new starting point, with fresh offsets.
    const reread = await readWorkbook(bytes);
    this.bytes = bytes;
    this.book = reread;
    this.inputs.clear();
    this.notify();
    return bytes;
  }
}

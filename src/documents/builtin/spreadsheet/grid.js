// The worksheet view: frozen column and row headers, one active cell,
// in-place editing and the keyboard. Only what is in view is drawn.
import { cellName, MAX_COLS, MAX_ROWS } from "./cells.js";
import { toTsv, fromTsv } from "./clipboard.js";
import { renderGrid, renderHeaders } from "./grid-render.js";
import { Layout, HEADER_WIDTH, ROW_HEIGHT } from "./layout.js";

const MAX_PASTE = 1000;

export class Grid {
  constructor(root, session) {
    this.session = session;
    this.layout = new Layout();
    this.active = { row: 0, col: 0 };
    this.editing = false;
    this.viewport = root.querySelector("#viewport");
    this.spacer = root.querySelector("#spacer");
    this.cells = root.querySelector("#cells");
    this.columns = root.querySelector("#colheads");
    this.rows = root.querySelector("#rowheads");
    this.corner = root.querySelector("#corner");
    this.editor = root.querySelector("#editor");
    this.ref = root.querySelector("#ref");
    this.formula = root.querySelector("#formula");
    this.status = root.querySelector("#status");
    this.tabs = root.querySelector("#tabs");

    this.viewport.addEventListener("scroll", () => this.draw());
    this.viewport.addEventListener("mousedown", (e) => this.onClick(e));
    this.viewport.addEventListener("dblclick", () => this.beginEdit());
    this.viewport.addEventListener("keydown", (e) => this.onKey(e));
    this.viewport.addEventListener("copy", (e) => this.onCopy(e));
    this.viewport.addEventListener("paste", (e) => this.onPaste(e));
    this.editor.addEventListener("keydown", (e) => this.onEditorKey(e));
    this.editor.addEventListener("blur", () => this.editing && this.commit(0, 0));
    this.formula.readOnly = !session.editable;
    this.formula.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        this.write(this.formula.value, 1, 0);
      } else if (e.key === "Escape") {
        this.formula.value = this.session.inputText(this.session.active, this.active.row, this.active.col);
        this.viewport.focus();
      }
    });
    new ResizeObserver(() => this.draw()).observe(this.viewport);
    this.refresh();
    this.viewport.focus();
  }

  refresh() {
    this.drawTabs();
    this.draw();
  }

  view() {
    const { scrollLeft: x, scrollTop: y, clientWidth: w, clientHeight: h } = this.viewport;
    return {
      top: this.layout.rowAt(y),
      bottom: Math.min(MAX_ROWS - 1, this.layout.rowAt(y + h) + 1),
      left: this.layout.colAt(x),
      right: Math.min(MAX_COLS - 1, this.layout.colAt(x + w) + 1),
    };
  }

  draw() {
    const extent = this.session.extent(this.session.active);
    const rows = Math.max(extent.rows, this.active.row + 1) + 50;
    const cols = Math.max(extent.cols, this.active.col + 1) + 10;
    this.spacer.style.width = HEADER_WIDTH + this.layout.colLeft(Math.min(cols, MAX_COLS)) + "px";
    this.spacer.style.height = ROW_HEIGHT + this.layout.rowTop(Math.min(rows, MAX_ROWS)) + "px";
    const view = this.view();
    renderGrid(this.cells, this.session, this.layout, view, this.active);
    renderHeaders(this.columns, this.rows, this.layout, view, this.active);
    // Headers stay in place while the content scrolls under them.
    this.columns.style.transform = `translateY(${this.viewport.scrollTop}px)`;
    this.rows.style.transform = `translateX(${this.viewport.scrollLeft}px)`;
    this.corner.style.transform = `translate(${this.viewport.scrollLeft}px, ${this.viewport.scrollTop}px)`;
    this.ref.textContent = cellName(this.active.row, this.active.col);
    if (document.activeElement !== this.formula) {
      this.formula.value = this.session.inputText(this.session.active, this.active.row, this.active.col);
    }
  }

  drawTabs() {
    this.tabs.replaceChildren();
    for (const sheet of this.session.sheets) {
      const tab = document.createElement("button");
      tab.type = "button";
      tab.textContent = sheet.name;
      tab.className = sheet.index === this.session.active ? "tab current" : "tab";
      tab.addEventListener("click", () => {
        this.session.setActive(sheet.index);
        this.active = { row: 0, col: 0 };
        this.viewport.scrollTo(0, 0);
        this.refresh();
        this.viewport.focus();
      });
      this.tabs.appendChild(tab);
    }
  }

  say(text) {
    this.status.textContent = text || "";
  }

  moveTo(row, col) {
    this.active = { row: Math.max(0, Math.min(MAX_ROWS - 1, row)), col: Math.max(0, Math.min(MAX_COLS - 1, col)) };
    const v = this.viewport;
    const left = HEADER_WIDTH + this.layout.colLeft(this.active.col);
    const top = ROW_HEIGHT + this.layout.rowTop(this.active.row);
    const width = this.layout.width(this.active.col);
    if (left - HEADER_WIDTH < v.scrollLeft) v.scrollLeft = left - HEADER_WIDTH;
    else if (left + width > v.scrollLeft + v.clientWidth) v.scrollLeft = left + width - v.clientWidth;
    if (top - ROW_HEIGHT < v.scrollTop) v.scrollTop = top - ROW_HEIGHT;
    else if (top + ROW_HEIGHT > v.scrollTop + v.clientHeight) v.scrollTop = top + ROW_HEIGHT - v.clientHeight;
    this.say("");
    this.draw();
  }

  onClick(e) {
    if (e.target === this.editor) return;
    const rect = this.viewport.getBoundingClientRect();
    const x = e.clientX - rect.left + this.viewport.scrollLeft - HEADER_WIDTH;
    const y = e.clientY - rect.top + this.viewport.scrollTop - ROW_HEIGHT;
    if (x < this.viewport.scrollLeft - 0 && x < 0) return;
    if (this.editing) this.commit(0, 0);
    this.moveTo(this.layout.rowAt(Math.max(0, y)), this.layout.colAt(Math.max(0, x)));
  }

  beginEdit(initial) {
    if (!this.session.editable) {
      this.say("This workbook is open read-only.");
      return;
    }
    const { row, col } = this.active;
    this.editing = true;
    const e = this.editor;
    e.style.left = HEADER_WIDTH + this.layout.colLeft(col) + "px";
    e.style.top = ROW_HEIGHT + this.layout.rowTop(row) + "px";
    e.style.width = Math.max(this.layout.width(col), 160) + "px";
    e.style.height = ROW_HEIGHT + "px";
    e.value = initial ?? this.session.inputText(this.session.active, row, col);
    e.hidden = false;
    e.focus();
  }

  write(input, dRow, dCol) {
    const { row, col } = this.active;
    try {
      this.session.setInputs(this.session.active, [{ row, col, input }]);
    } catch (err) {
      this.say(err.message);
      return false;
    }
    this.moveTo(row + dRow, col + dCol);
    this.viewport.focus();
    return true;
  }

  commit(dRow, dCol) {
    if (!this.editing) return;
    this.editing = false;
    this.editor.hidden = true;
    if (!this.write(this.editor.value, dRow, dCol)) this.viewport.focus();
  }

  cancel() {
    this.editing = false;
    this.editor.hidden = true;
    this.viewport.focus();
  }

  onEditorKey(e) {
    if (e.key === "Enter") {
      e.preventDefault();
      this.commit(e.shiftKey ? -1 : 1, 0);
    } else if (e.key === "Tab") {
      e.preventDefault();
      this.commit(0, e.shiftKey ? -1 : 1);
    } else if (e.key === "Escape") {
      e.preventDefault();
      this.cancel();
    }
  }

  onKey(e) {
    if (this.editing || e.target !== this.viewport) return;
    const { row, col } = this.active;
    const page = Math.max(1, Math.floor(this.viewport.clientHeight / ROW_HEIGHT) - 1);
    const moves = {
      ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1],
      PageUp: [-page, 0], PageDown: [page, 0], Enter: [e.shiftKey ? -1 : 1, 0], Tab: [0, e.shiftKey ? -1 : 1],
    };
    if (moves[e.key]) {
      e.preventDefault();
      this.moveTo(row + moves[e.key][0], col + moves[e.key][1]);
    } else if (e.key === "Home") {
      e.preventDefault();
      this.moveTo(e.ctrlKey ? 0 : row, 0);
    } else if (e.key === "F2") {
      e.preventDefault();
      this.beginEdit();
    } else if (e.key === "Delete" || e.key === "Backspace") {
      e.preventDefault();
      if (this.session.editable) this.write("", 0, 0);
    } else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      this.beginEdit(e.key);
    }
  }

  onCopy(e) {
    if (this.editing) return;
    e.preventDefault();
    const text = this.session.shown(this.session.active, this.active.row, this.active.col);
    e.clipboardData.setData("text/plain", toTsv([[text]]));
  }

  onPaste(e) {
    if (this.editing) return;
    e.preventDefault();
    if (!this.session.editable) {
      this.say("This workbook is open read-only.");
      return;
    }
    const rows = fromTsv(e.clipboardData.getData("text/plain"));
    const changes = [];
    rows.forEach((values, r) => values.forEach((input, c) => {
      changes.push({ row: this.active.row + r, col: this.active.col + c, input });
    }));
    if (changes.length > MAX_PASTE) {
      this.say(`Paste at most ${MAX_PASTE} cells at a time.`);
      return;
    }
    try {
      this.session.setInputs(this.session.active, changes.filter((c) => c.row < MAX_ROWS && c.col < MAX_COLS));
      this.say("");
    } catch (err) {
      this.say(err.message);
    }
  }
}

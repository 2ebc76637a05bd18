// Draws only the rows and columns in view. Cell text is always set as text,
// never as markup: a workbook's content cannot inject anything into the page.
import { columnName } from "./cells.js";
import { HEADER_WIDTH, ROW_HEIGHT } from "./layout.js";

function box(parent, className, left, top, width, height, text) {
  const el = document.createElement("div");
  el.className = className;
  el.style.left = left + "px";
  el.style.top = top + "px";
  el.style.width = width + "px";
  el.style.height = height + "px";
  el.textContent = text;
  parent.appendChild(el);
  return el;
}

// view: {top, bottom, left, right} in cells; scroll: {x, y} in pixels.
export function renderGrid(layer, session, layout, view, active) {
  layer.replaceChildren();
  const sheet = session.active;
  const fragment = document.createDocumentFragment();
  for (let row = view.top; row <= view.bottom; row++) {
    const y = ROW_HEIGHT + layout.rowTop(row);
    for (let col = view.left; col <= view.right; col++) {
      const text = session.shown(sheet, row, col);
      const x = HEADER_WIDTH + layout.colLeft(col);
      let cls = "cell";
      if (session.pending(sheet, row, col)) cls += " unsaved";
      if (/^-?[\d.,]+(E[+-]\d+)?%?$/.test(text)) cls += " number";
      if (active && active.row === row && active.col === col) cls += " active";
      box(fragment, cls, x, y, layout.width(col), ROW_HEIGHT, text);
    }
  }
  layer.appendChild(fragment);
}

export function renderHeaders(columns, rows, layout, view, active) {
  columns.replaceChildren();
  rows.replaceChildren();
  for (let col = view.left; col <= view.right; col++) {
    const cls = "col-head" + (active && active.col === col ? " current" : "");
    box(columns, cls, HEADER_WIDTH + layout.colLeft(col), 0, layout.width(col), ROW_HEIGHT, columnName(col));
  }
  for (let row = view.top; row <= view.bottom; row++) {
    const cls = "row-head" + (active && active.row === row ? " current" : "");
    box(rows, cls, 0, ROW_HEIGHT + layout.rowTop(row), HEADER_WIDTH, ROW_HEIGHT, String(row + 1));
  }
}

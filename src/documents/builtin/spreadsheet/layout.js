// Column and row offsets of the virtualised grid: uniform sizes with
// per-column overrides, so offsets are computed without walking every column.
import { MAX_COLS, MAX_ROWS } from "./cells.js";

export const ROW_HEIGHT = 24;
export const HEADER_WIDTH = 56;
export const DEFAULT_WIDTH = 96;

export class Layout {
  constructor() {
    this.widths = new Map(); // col -> width, only where it differs
  }
  width(col) {
    return this.widths.get(col) ?? DEFAULT_WIDTH;
  }
  setWidth(col, width) {
    const w = Math.max(24, Math.min(800, Math.round(width)));
    if (w === DEFAULT_WIDTH) this.widths.delete(col);
    else this.widths.set(col, w);
  }
  // The left edge of a column.
  colLeft(col) {
    let x = col * DEFAULT_WIDTH;
    for (const [c, w] of this.widths) if (c < col) x += w - DEFAULT_WIDTH;
    return x;
  }
  // The column under x (content coordinates).
  colAt(x) {
    let lo = 0;
    let hi = MAX_COLS - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.colLeft(mid) <= x) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }
  rowTop(row) {
    return row * ROW_HEIGHT;
  }
  rowAt(y) {
    return Math.max(0, Math.min(MAX_ROWS - 1, Math.floor(y / ROW_HEIGHT)));
  }
}

// A1-style references. Rows and columns are zero-based inside the editor.
export const MAX_ROWS = 1048576;
export const MAX_COLS = 16384;

export function columnName(col) {
  let name = "";
  for (let n = col + 1; n > 0; n = Math.floor((n - 1) / 26)) {
    name = String.fromCharCode(65 + ((n - 1) % 26)) + name;
  }
  return name;
}

export function cellName(row, col) {
  return columnName(col) + (row + 1);
}

// {row, col} of a reference such as "b7" or "$B$7", or null.
export function parseCell(text) {
  const m = /^\$?([A-Za-z]{1,3})\$?([1-9][0-9]{0,6})$/.exec(String(text).trim());
  if (!m) return null;
  let col = 0;
  for (const ch of m[1].toUpperCase()) col = col * 26 + (ch.charCodeAt(0) - 64);
  const row = Number(m[2]);
  if (col > MAX_COLS || row > MAX_ROWS) return null;
  return { row: row - 1, col: col - 1 };
}

// {top, left, bottom, right} of "A1" or "A1:D20" (either corner first), or null.
export function parseRange(text) {
  const parts = String(text).split(":");
  if (parts.length > 2) return null;
  const a = parseCell(parts[0]);
  const b = parts.length === 2 ? parseCell(parts[1]) : a;
  if (!a || !b) return null;
  return {
    top: Math.min(a.row, b.row),
    left: Math.min(a.col, b.col),
    bottom: Math.max(a.row, b.row),
    right: Math.max(a.col, b.col),
  };
}

export function rangeSize(range) {
  return (range.bottom - range.top + 1) * (range.right - range.left + 1);
}

export function inRange(range, row, col) {
  return row >= range.top && row <= range.bottom && col >= range.left && col <= range.right;
}

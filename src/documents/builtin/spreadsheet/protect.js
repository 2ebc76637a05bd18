// Cells that may not be changed here: editing them cell by cell would leave
// the workbook inconsistent (Excel reports it as damaged) or break a table.
import { inRange } from "./cells.js";

// Null when the cell may change, else why not.
export function protectionReason(sheet, row, col) {
  for (const range of sheet.arrays) {
    if (inRange(range, row, col)) return "it is part of an array formula";
  }
  for (const table of sheet.tables || []) {
    const r = table.range;
    if (row >= r.top && row < r.top + table.headerRows && col >= r.left && col <= r.right) {
      return "it is a header of the table " + (table.name || "on this sheet");
    }
  }
  // The first cell of a shared formula carries the formula of the others.
  for (const master of sheet.sharedMasters.values()) {
    if (master.row === row && master.col === col && master.formulaRef && master.formulaRef.includes(":")) {
      return "other cells share its formula";
    }
  }
  return null;
}

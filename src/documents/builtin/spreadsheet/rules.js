// What a cell may hold, checked before an input is accepted.
export const MAX_TEXT = 32767; // characters in one cell, as spreadsheets allow
export const MAX_FORMULA = 8192;

// Characters XML 1.0 cannot carry: controls other than tab, line feed and
// carriage return, lone surrogates and the two non-characters U+FFFE/U+FFFF.
const FORBIDDEN = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

// The kind of an input typed as text: empty, number, boolean, formula or text.
export function classify(input) {
  if (input === "") return { kind: "empty" };
  if (input.startsWith("=") && input.length > 1) return { kind: "formula", formula: input.slice(1) };
  const trimmed = input.trim();
  if (NUMBER.test(trimmed) && Number.isFinite(Number(trimmed))) return { kind: "number", value: Number(trimmed) };
  const upper = trimmed.toUpperCase();
  if (upper === "TRUE" || upper === "FALSE") return { kind: "boolean", value: upper === "TRUE" };
  return { kind: "text", value: input };
}

// Null when the input may stand in a cell, else the reason.
export function checkInput(input) {
  if (typeof input !== "string") return "the value must be text, a number, a boolean or null";
  if (FORBIDDEN.test(input)) return "the value holds a character a workbook cannot store";
  const kind = classify(input);
  if (kind.kind === "formula") {
    if (input.length > MAX_FORMULA) return `formulas may have at most ${MAX_FORMULA} characters`;
    return checkFormula(kind.formula);
  }
  if (input.length > MAX_TEXT) return `cells may hold at most ${MAX_TEXT} characters`;
  return null;
}

// A formula's shape: balanced parentheses outside strings, closed strings.
function checkFormula(formula) {
  let depth = 0;
  let quoted = false;
  for (let i = 0; i < formula.length; i++) {
    const ch = formula[i];
    if (ch === '"') quoted = !quoted;
    else if (quoted) continue;
    else if (ch === "(") depth++;
    else if (ch === ")" && --depth < 0) return "the formula closes a parenthesis it never opened";
  }
  if (quoted) return "the formula has an unclosed string";
  if (depth !== 0) return "the formula leaves a parenthesis open";
  return null;
}

// The input that a value given by an agent stands for ("like typing it").
export function inputFromValue(value) {
  if (value === null) return "";
  if (value === true) return "TRUE";
  if (value === false) return "FALSE";
  if (typeof value === "number") return Number.isFinite(value) ? String(value) : null;
  if (typeof value === "string") return value;
  return null;
}

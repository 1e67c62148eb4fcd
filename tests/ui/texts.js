// The English texts app.js hands to t() and marks with N_(), read from its source, so that a
// test can hold the Vietnamese dictionary against them.
"use strict";
const fs = require("node:fs");
const path = require("node:path");

const STRING = String.raw`"((?:[^"\\\n]|\\.)*)"|'((?:[^'\\\n]|\\.)*)'`;

function unquote(m, i) {
  const raw = m[i] !== undefined ? m[i] : m[i + 1];
  return JSON.parse('"' + raw.replace(/\\'/g, "'").replace(/(^|[^\\])"/g, '$1\\"') + '"');
}

function pageTexts(file = path.join(__dirname, "..", "..", "ui", "app.js")) {
  const src = fs.readFileSync(file, "utf8");
  const texts = new Set();
  // t("…") and N_("…"), the text possibly on the next line.
  const direct = new RegExp(String.raw`\b(?:t|N_)\(\s*(?:` + STRING + ")", "g");
  for (const m of src.matchAll(direct)) texts.add(unquote(m, 1));
  // t(cond ? "…" : "…")
  const choice = new RegExp(String.raw`\bt\([^"'()]*\?\s*(?:` + STRING + String.raw`)\s*:\s*(?:` + STRING + ")", "g");
  for (const m of src.matchAll(choice)) {
    texts.add(unquote(m, 1));
    texts.add(unquote(m, 3));
  }
  return texts;
}

module.exports = { pageTexts };

// Loads the page's scripts into node the way the browser does (i18n.js, i18n.vi.js, app.js, in
// that order, sharing one global object), without a document.
"use strict";
const path = require("node:path");

const dir = path.join(__dirname, "..", "..", "ui");
const i18n = require(path.join(dir, "i18n.js"));
const vi = require(path.join(dir, "i18n.vi.js"));
const app = require(path.join(dir, "app.js"));

// A storage double: a map, or one whose every call throws like a browser that forbids storage.
function memoryStorage(initial) {
  const m = new Map(Object.entries(initial || {}));
  return {
    map: m,
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
  };
}

function brokenStorage() {
  const fail = () => {
    throw new Error("SecurityError: storage is disabled");
  };
  return { getItem: fail, setItem: fail, removeItem: fail };
}

module.exports = { i18n, vi, app, memoryStorage, brokenStorage, twLang: globalThis.twLang };

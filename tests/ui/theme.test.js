// The light or dark choice kept in the browser: what is read back, and storage that fails.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { app, memoryStorage, brokenStorage } = require("./load.js");

test("readTheme: a kept light or dark, anything else is automatic", () => {
  const cases = [
    [{}, "auto"],
    [{ "tw-theme": "light" }, "light"],
    [{ "tw-theme": "dark" }, "dark"],
    [{ "tw-theme": "auto" }, "auto"],
    [{ "tw-theme": "Dark" }, "auto"],
    [{ "tw-theme": "blue" }, "auto"],
  ];
  for (const [kept, want] of cases) assert.equal(app.readTheme(memoryStorage(kept)), want, JSON.stringify(kept));
  assert.equal(app.readTheme(brokenStorage()), "auto");
  assert.equal(app.readTheme(null), "auto");
});

test("writeTheme keeps light and dark, forgets the key for automatic, survives broken storage", () => {
  const storage = memoryStorage({ "tw-lang": "vi" });
  assert.equal(app.writeTheme(storage, "dark"), "dark");
  assert.equal(storage.map.get("tw-theme"), "dark");
  assert.equal(app.readTheme(storage), "dark");
  assert.equal(app.writeTheme(storage, "nonsense"), "auto");
  assert.equal(storage.map.has("tw-theme"), false);
  assert.equal(storage.map.get("tw-lang"), "vi", "the language choice is left alone");
  assert.equal(app.writeTheme(brokenStorage(), "light"), "light");
});

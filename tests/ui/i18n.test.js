"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { i18n, vi, memoryStorage, brokenStorage } = require("./load.js");
const { pageTexts } = require("./texts.js");

const dicts = { vi };
const lang = (env) => i18n.createLang(Object.assign({ dicts }, env));

test("fill replaces named placeholders and keeps unknown ones", () => {
  const cases = [
    ["Version {version}", { version: "1.0.0" }, "Version 1.0.0"],
    ["{n} files", { n: 0 }, "0 files"],
    ["{a}{a}-{b}", { a: "x", b: "y" }, "xx-y"],
    ["until {time}", {}, "until {time}"],
    ["Arguments {path} {user}", { path: "/p" }, "Arguments /p {user}"],
    ["{not a name}", { "not a name": "z" }, "{not a name}"],
    ["<b>{user}</b>", { user: "<i>" }, "<b><i></b>"],
    ["no placeholders", undefined, "no placeholders"],
  ];
  for (const [text, values, want] of cases) assert.equal(i18n.fill(text, values), want, text);
});

test("t translates in Vietnamese, fills values, and falls back to English", () => {
  const l = lang({ language: "vi-VN" });
  assert.equal(l.t("Overview"), "Tổng quan");
  assert.equal(l.t("Version {version}", { version: "1.0.0" }), "Phiên bản 1.0.0");
  assert.equal(l.t("{n} file", { n: 1 }), "1 tệp");
  assert.equal(l.t("{n} files", { n: 3 }), "3 tệp");
  assert.equal(l.t("Explicit (AUTH TLS)"), "Explicit (AUTH TLS)");
  assert.equal(l.t("A text the dictionary lacks {x}", { x: 1 }), "A text the dictionary lacks 1");
  // Without values the placeholders the reader should see stay.
  assert.match(l.t("Arguments (one per line; {path} {user} {ip} {event} {protocol} {size} {target} {reason} {error})"), /^Đối số .*\{path\} \{user\}/);
  const en = lang({ language: "en-US" });
  assert.equal(en.t("Overview"), "Overview");
  assert.equal(en.t("until {time}"), "until {time}");
  assert.equal(en.t("until {time}", { time: "12:00:00" }), "until 12:00:00");
});

test("automatic choice follows the browser language", () => {
  const cases = [
    ["vi-VN", "vi"],
    ["vi", "vi"],
    ["VI-vn", "vi"],
    ["en-GB", "en"],
    ["fr", "en"],
    ["fr-FR", "en"],
    ["vie", "en"], // a prefix must be the whole tag or be followed by "-"
    ["", "en"],
    [undefined, "en"],
  ];
  for (const [language, want] of cases) {
    const l = lang({ language, storage: memoryStorage() });
    assert.equal(l.choice(), "auto");
    assert.equal(l.active(), want, String(language));
  }
});

test("a stored choice is read back; anything else counts as automatic", () => {
  const cases = [
    [{ "tw-lang": "en" }, "vi-VN", "en", "en"],
    [{ "tw-lang": "vi" }, "en-US", "vi", "vi"],
    [{ "tw-lang": "xx" }, "vi-VN", "auto", "vi"],
    [{ "tw-lang": "auto" }, "en-US", "auto", "en"],
    [{}, "vi", "auto", "vi"],
  ];
  for (const [stored, language, choice, active] of cases) {
    const l = lang({ language, storage: memoryStorage(stored) });
    assert.equal(l.choice(), choice, JSON.stringify(stored));
    assert.equal(l.active(), active, JSON.stringify(stored));
  }
  const broken = lang({ language: "vi-VN", storage: brokenStorage() });
  assert.equal(broken.choice(), "auto");
  assert.equal(broken.active(), "vi");
});

test("set stores a code, removes the entry for auto and unknown codes, and applies the language", () => {
  const storage = memoryStorage();
  const doc = { documentElement: { lang: "" } };
  const l = lang({ language: "vi-VN", storage, doc });
  l.set("en");
  assert.equal(storage.map.get("tw-lang"), "en");
  assert.equal(l.active(), "en");
  assert.equal(doc.documentElement.lang, "en");
  // The next visit reads it back.
  assert.equal(lang({ language: "vi-VN", storage }).active(), "en");

  l.set("auto");
  assert.equal(storage.map.has("tw-lang"), false);
  assert.equal(l.active(), "vi");
  assert.equal(doc.documentElement.lang, "vi");

  l.set("vi");
  l.set("klingon");
  assert.equal(l.choice(), "auto");
  assert.equal(storage.map.has("tw-lang"), false);
});

test("storage that cannot be written keeps the choice for this visit", () => {
  const l = lang({ language: "vi-VN", storage: brokenStorage() });
  l.set("en");
  assert.equal(l.choice(), "en");
  assert.equal(l.active(), "en");
});

test("a language whose dictionary did not load is neither offered nor active", () => {
  const l = i18n.createLang({ dicts: {}, language: "vi-VN", storage: memoryStorage({ "tw-lang": "vi" }) });
  assert.deepEqual(l.languages(), [{ code: "en", name: "English" }]);
  assert.equal(l.active(), "en");
  assert.equal(l.t("Overview"), "Overview");
  const full = lang({ language: "en" });
  assert.deepEqual(full.languages(), [
    { code: "en", name: "English" },
    { code: "vi", name: "Tiếng Việt" },
  ]);
  assert.equal(full.locale(), undefined);
  full.set("vi");
  assert.equal(full.locale(), "vi-VN");
});

test("the Vietnamese dictionary has an entry for every text the page translates, and no other", () => {
  const texts = pageTexts();
  assert.ok(texts.size > 200, "found only " + texts.size + " texts in app.js");
  const missing = [...texts].filter((x) => !Object.prototype.hasOwnProperty.call(vi.ui, x));
  assert.deepEqual(missing, []);
  const unused = Object.keys(vi.ui).filter((k) => !texts.has(k));
  assert.deepEqual(unused, []);
  // A translation keeps the placeholders of its English text.
  for (const [en, tr] of Object.entries(vi.ui)) {
    const names = (s) => (s.match(/\{[A-Za-z0-9_]+\}/g) || []).sort().join(" ");
    assert.equal(names(tr), names(en), en);
  }
});

test("the patterns are the 49 expressions, each with a template using only its groups", () => {
  assert.equal(vi.patterns.length, 49);
  for (const [re, template] of vi.patterns) {
    assert.ok(re instanceof RegExp);
    const groups = new RegExp(re.source + "|").exec("").length - 1;
    for (const m of template.matchAll(/\{(\d+)\}/g)) assert.ok(Number(m[1]) <= groups, re.source);
  }
});

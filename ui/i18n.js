// Translation of the administration page. English is the source language: the page passes its
// English texts to t(), and the text itself is the key into the active language's dictionary.
// Each other language is a script "i18n.<code>.js" that registers {ui, server, patterns} in
// TW_I18N under its code; it loads after this file, so usability is decided when asked, not here.
//
// This file runs before the page is built and needs nothing else, so that the sign-in screen is
// already in the chosen language. It is a plain script for the browser; under node it also
// exports its routines for the unit tests.
(function (root) {
  "use strict";

  // Order is the order the settings view offers them. The prefix picks the language under the
  // automatic choice; the locale formats dates and numbers (none: the browser's own formatting).
  const LANGUAGES = [
    { code: "en", name: "English", prefix: "en", locale: "" },
    { code: "vi", name: "Tiếng Việt", prefix: "vi", locale: "vi-VN" },
  ];
  const STORE_KEY = "tw-lang";
  const AUTO = "auto";

  const registry = root.TW_I18N || (root.TW_I18N = {});

  function known(code) {
    return LANGUAGES.some((l) => l.code === code);
  }

  // {name} is replaced by the text of values[name]; a name without a value stays as it is, so
  // texts that show placeholders to the reader (command arguments) keep them.
  function fill(text, values) {
    if (!values) return text;
    return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
      Object.prototype.hasOwnProperty.call(values, name) && values[name] != null
        ? String(values[name])
        : whole,
    );
  }

  // One line of a server message: the exact entry, else the first pattern that matches, else the
  // line unchanged.
  function translateLine(dict, line) {
    const server = dict.server || {};
    if (Object.prototype.hasOwnProperty.call(server, line)) return server[line];
    for (const [re, template] of dict.patterns || []) {
      const m = re.exec(line);
      if (m) return template.replace(/\{(\d+)\}/g, (_, i) => (m[Number(i)] === undefined ? "" : m[Number(i)]));
    }
    return line;
  }

  // env: storage (getItem/setItem/removeItem, or a getter that throws), language (the browser's
  // language tag), doc (the document whose lang attribute follows the active language), dicts
  // (the registry of dictionaries).
  function createLang(env) {
    const dicts = env.dicts || registry;
    const usable = (code) => code === "en" || (known(code) && Object.prototype.hasOwnProperty.call(dicts, code));

    let choice = AUTO;
    try {
      const stored = env.storage ? env.storage.getItem(STORE_KEY) : null;
      if (stored && known(stored)) choice = stored;
    } catch (e) {
      choice = AUTO; // storage that cannot be read gives the automatic choice
    }

    function detect() {
      const tag = String(env.language || "").toLowerCase();
      for (const l of LANGUAGES) {
        if (!usable(l.code)) continue;
        if (tag === l.prefix || tag.startsWith(l.prefix + "-")) return l.code;
      }
      return "en";
    }

    function active() {
      return choice !== AUTO && usable(choice) ? choice : detect();
    }

    function apply() {
      if (env.doc && env.doc.documentElement) env.doc.documentElement.lang = active();
    }

    function set(code) {
      choice = known(code) ? code : AUTO;
      try {
        if (env.storage) {
          if (choice === AUTO) env.storage.removeItem(STORE_KEY);
          else env.storage.setItem(STORE_KEY, choice);
        }
      } catch (e) {
        // Storage that cannot be written: the choice holds for this visit only.
      }
      apply();
    }

    function dict() {
      const code = active();
      return code === "en" ? null : dicts[code] || null;
    }

    function t(text, values) {
      const d = dict();
      const ui = d && d.ui;
      const tr = ui && Object.prototype.hasOwnProperty.call(ui, text) ? ui[text] : text;
      return fill(tr, values);
    }

    function tServer(message) {
      const d = dict();
      if (!d || typeof message !== "string") return message;
      return message
        .split("\n")
        .map((line) => translateLine(d, line))
        .join("\n");
    }

    return {
      choice: () => choice,
      set,
      active,
      apply,
      languages: () => LANGUAGES.filter((l) => usable(l.code)).map((l) => ({ code: l.code, name: l.name })),
      locale: () => (LANGUAGES.find((l) => l.code === active()) || {}).locale || undefined,
      t,
      tServer,
    };
  }

  function browserStorage() {
    try {
      return root.localStorage || null;
    } catch (e) {
      return null; // reading the property itself throws where storage is forbidden
    }
  }

  const twLang = createLang({
    storage: browserStorage(),
    language: root.navigator ? root.navigator.language : "",
    doc: root.document,
    dicts: registry,
  });

  root.twLang = twLang;
  root.t = twLang.t;
  root.tServer = twLang.tServer;
  root.N_ = (text) => text;

  twLang.apply();
  if (root.document && root.document.readyState === "loading") {
    // The dictionaries register after this file: apply again once they are all there.
    root.document.addEventListener("DOMContentLoaded", twLang.apply);
  }

  if (typeof module !== "undefined" && module.exports) {
    module.exports = { LANGUAGES, STORE_KEY, createLang, fill, registry, N_: root.N_ };
  }
})(typeof globalThis !== "undefined" ? globalThis : this);

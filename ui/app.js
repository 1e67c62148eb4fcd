// The administration page: a single-page application over the JSON API of the same origin.
//
// One rule runs through the whole file: everything shown that comes from the server is put on
// the page as text (h() never parses markup), because file and account names are chosen by
// whoever connects to the file servers. Every English text goes through t(); texts defined in
// one place and shown in another are marked with N_() and translated where they are shown;
// server messages go through tServer().
//
// A plain script for the browser; under node (no document) it only defines the pure routines
// and exports them for the unit tests.
(function (root) {
  "use strict";

  const t = root.t;
  const tServer = root.tServer;
  const N_ = root.N_;
  const twLang = root.twLang;

  // ---- constants -------------------------------------------------------------------------

  const POLL_MS = 1500;
  const MAX_LOGS = 5000;
  const MAX_ROWS = 500;
  const LOG_PAGE = 1000; // entries per request while catching up
  const LOG_PAGES = 8; // requests per poll at most; the next poll goes on from there
  const DASH_MS = 2000;
  const TRAFFIC_MS = 10 * 60 * 1000; // the traffic chart's window
  const TRAFFIC_GAP = 3 * DASH_MS; // polls further apart than this leave a break in the chart

  // Each view has its address in the page (#/activity), so that reload keeps it and Back and
  // Forward move between views.
  const VIEWS = [
    { id: "overview", route: "overview", label: N_("Overview") },
    { id: "dashboard", route: "dashboard", label: N_("Dashboard") },
    { id: "servers", route: "servers", label: N_("Servers") },
    { id: "accounts", route: "accounts", label: N_("Accounts") },
    { id: "security", route: "security", label: N_("Security") },
    { id: "logs", route: "activity", label: N_("Activity") },
    { id: "settings", route: "settings", label: N_("Settings") },
  ];

  const EVENTS = {
    listening: N_("Listening"),
    stopped: N_("Servers stopped"),
    stopping: N_("Shutting down"),
    start_failed: N_("Start failed"),
    server_failed: N_("Server failed"),
    config_saved: N_("Settings saved"),
    api_token_created: N_("API token created"),
    api_token_revoked: N_("API token revoked"),
    api_token_used: N_("API token used"),
    api_token_failed: N_("Wrong API token"),
    log_not_saved: N_("Activity log not saved"),
    hook_failed: N_("Webhook failed"),
    hook_dropped: N_("Webhook events dropped"),
    command_done: N_("Command finished"),
    command_failed: N_("Command failed"),
    command_dropped: N_("Command runs dropped"),
    connect: N_("Connected"),
    disconnect: N_("Disconnected"),
    disconnect_forced: N_("Disconnected by the administrator"),
    login: N_("Signed in"),
    login_failed: N_("Sign-in failed"),
    idle_timeout: N_("Session closed (idle)"),
    keepalive_timeout: N_("Session closed (peer not answering)"),
    upload: N_("Upload"),
    download: N_("Download"),
    upload_failed: N_("Upload failed"),
    download_failed: N_("Download failed"),
    mkdir: N_("Folder created"),
    delete: N_("Deleted"),
    rename: N_("Renamed"),
    denied: N_("Denied"),
    refused: N_("Connection refused"),
    blocked: N_("Address blocked"),
    unblocked: N_("Address unblocked"),
    home_unavailable: N_("Home folder unavailable"),
    admin_login: N_("Administrator signed in"),
    admin_login_failed: N_("Administrator sign-in failed"),
    admin_listening: N_("Administration page ready"),
  };

  const PERMS = [
    { id: "read", label: N_("Download") },
    { id: "write", label: N_("Upload") },
    { id: "delete", label: N_("Delete") },
    { id: "list", label: N_("List") },
  ];

  // ---- page state ------------------------------------------------------------------------

  const state = {
    view: "overview",
    desktop: false,
    status: null,
    config: null,
    savedUsers: new Set(),
    problems: [], // the lines of the last refusal, with the setting each is about
    dirty: false,
    notice: null,
    blocked: [],
    logs: [],
    lastLogId: 0,
    logRows: MAX_ROWS,
    logFilter: "",
    logProblemsOnly: false,
    logPaused: false,
    refresh: null,
    timer: null,
    ticking: false,
  };

  // The dashboard's own poll: the timer of its next poll and a generation number that every
  // stop increases, so that an answer for an older generation is thrown away.
  const dash = { timer: null, gen: 0 };

  // The traffic chart's points (trafficPoint), the last TRAFFIC_MS of dashboard polls.
  const traffic = { points: [] };

  // API tokens live outside the draft, for the whole visit of the page.
  const tokenState = { list: null, label: "", scope: "read", created: null, error: "" };

  // "More settings" open per server entry of the current draft; a new draft starts closed.
  let serverOpen = new WeakMap();

  // The address each webhook of the draft had when it was read: its secret follows only that
  // address.
  let savedHookUrl = new WeakMap();

  // ---- element builder -------------------------------------------------------------------

  function append(el, child) {
    if (child == null || child === false) return;
    if (Array.isArray(child)) {
      for (const c of child) append(el, c);
    } else if (typeof child === "object" && child.nodeType) {
      el.appendChild(child);
    } else {
      el.appendChild(root.document.createTextNode(String(child)));
    }
  }

  // Builds an element. Nothing is ever parsed as markup: children that are not elements become
  // text nodes, and properties are set as properties or attributes, never as HTML.
  function h(tag, props, ...children) {
    const el = root.document.createElement(tag);
    let value;
    let hasValue = false;
    if (props) {
      for (const name of Object.keys(props)) {
        const v = props[name];
        if (v == null) continue;
        if (name.startsWith("on")) {
          el.addEventListener(name.slice(2), v);
        } else if (name === "class") {
          el.className = v;
        } else if (name === "value") {
          value = v;
          hasValue = true;
        } else if (name in el) {
          el[name] = v;
        } else if (v === true) {
          el.setAttribute(name, "");
        } else if (v !== false) {
          el.setAttribute(name, String(v));
        }
      }
    }
    append(el, children);
    // After the children: a select needs its options before its value.
    if (hasValue) el.value = value;
    return el;
  }

  // ---- API -------------------------------------------------------------------------------

  class SignedOut extends Error {
    constructor() {
      super("signed out");
      this.name = "SignedOut";
    }
  }

  async function api(method, path, body) {
    const init = { method, credentials: "same-origin", headers: {} };
    if (method !== "GET") {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body === undefined ? {} : body);
    }
    const res = await root.fetch(path, init);
    let data = null;
    try {
      const text = await res.text();
      data = text ? JSON.parse(text) : null;
    } catch (e) {
      data = null; // an empty or non-JSON answer counts as none
    }
    if (res.status === 401 && path !== "/api/login") {
      // Polls send several requests at once: only the first 401 draws the sign-in screen, so
      // that its message is not replaced by the others.
      if (!loginShown) showLogin(state.timer ? t("Your session ended. Sign in again.") : "");
      throw new SignedOut();
    }
    if (!res.ok) {
      const raw = data && typeof data.error === "string" && data.error ? data.error : "";
      const err = new Error((raw && tServer(raw)) || res.statusText || t("Request failed"));
      err.raw = raw;
      throw err;
    }
    return data;
  }

  // ---- formatting ------------------------------------------------------------------------

  // Formatters are costly to build; the activity view formats hundreds of cells per poll.
  const formatters = new Map();
  function formatter(kind, locale, options) {
    const key = kind + "|" + (locale || "") + "|" + JSON.stringify(options);
    let f = formatters.get(key);
    if (!f) {
      f = kind === "num" ? new Intl.NumberFormat(locale, options) : new Intl.DateTimeFormat(locale, options);
      formatters.set(key, f);
    }
    return f;
  }

  const TIME_OPTS = { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" };
  const DATETIME_OPTS = {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hourCycle: "h23",
  };

  function fmtWith(opts, rfc) {
    if (!rfc) return "";
    const d = new Date(rfc);
    if (isNaN(d.getTime())) return String(rfc);
    return formatter("date", twLang.locale(), opts).format(d);
  }

  function fmtTime(rfc) {
    return fmtWith(TIME_OPTS, rfc);
  }

  function fmtDateTime(rfc) {
    return fmtWith(DATETIME_OPTS, rfc);
  }

  function fmtNum(n) {
    const locale = twLang.locale();
    if (!locale) return String(n);
    return formatter("num", locale, {}).format(n);
  }

  const UNITS = ["KB", "MB", "GB", "TB"];

  function fmtBytes(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + " B";
    let v = n;
    let unit = -1;
    do {
      v /= 1024;
      unit++;
      // Step up also when rounding would show 1024 (1048575 bytes is 1.0 MB, not 1024 KB).
    } while (Math.round(v) >= 1024 && unit < UNITS.length - 1);
    // Decided on the rounded value, so that 9.96 shows as 10, not 10.0.
    const digits = Math.round(v * 10) < 100 ? 1 : 0;
    const locale = twLang.locale();
    const text = locale
      ? formatter("num", locale, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v)
      : v.toFixed(digits);
    return text + " " + UNITS[unit];
  }

  function eventLabel(entry) {
    const label = EVENTS[entry.event];
    return label ? t(label) : String(entry.event || "").replace(/_/g, " ");
  }

  function has(attrs, key) {
    return attrs[key] != null && attrs[key] !== "";
  }

  // The parts of an entry's details, each a text of its own (shown isolated from the others).
  function eventDetailParts(entry) {
    const a = entry.attrs || {};
    const parts = [];
    if (has(a, "path")) {
      let p = String(a.path);
      if (has(a, "op")) p = a.op + " " + p;
      if (has(a, "target")) p += " → " + a.target;
      parts.push(p);
    }
    if (has(a, "bytes")) parts.push(fmtBytes(a.bytes));
    if (has(a, "address")) parts.push(String(a.address));
    if (has(a, "token")) parts.push(String(a.token));
    if (has(a, "url")) parts.push(String(a.url));
    if (has(a, "reason")) parts.push(tServer(String(a.reason)));
    if (has(a, "minutes")) parts.push(t("for {n} min", { n: a.minutes }));
    if (has(a, "error")) parts.push(tServer(String(a.error)));
    return parts;
  }

  function eventDetails(entry) {
    return eventDetailParts(entry).join(" · ");
  }

  // Characters that are invisible or reorder the text around them (controls, bidi embeddings,
  // overrides and isolates, zero-width and line separators): names are chosen by whoever
  // connects, so they are shown as escapes, never obeyed.
  const HIDDEN_CHARS = /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb]/g;
  const NAMED_ESCAPES = { "\t": "\\t", "\n": "\\n", "\r": "\\r" };

  function visible(v) {
    return text(v).replace(HIDDEN_CHARS, (c) => NAMED_ESCAPES[c] || "\\u" + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0"));
  }

  function upper(v) {
    return v == null ? "" : String(v).toUpperCase();
  }

  function text(v) {
    return v == null ? "" : String(v);
  }

  // ---- small building blocks -------------------------------------------------------------

  function head(title, ...actions) {
    return h("div", { class: "head" }, h("h1", null, title), h("div", { class: "actions" }, actions));
  }

  function panel(title, ...children) {
    return h("section", { class: "panel" }, title ? h("h2", null, title) : null, children);
  }

  function flushPanel(title, ...children) {
    return h("section", { class: "panel flush" }, title ? h("h2", null, title) : null, children);
  }

  function banner(kind, msg) {
    return h("div", { class: "banner" + (kind ? " " + kind : ""), role: kind === "good" ? "status" : "alert", hidden: !msg }, msg || "");
  }

  function showBanner(el, msg, good) {
    el.textContent = msg || "";
    el.hidden = !msg;
    el.classList.toggle("good", !!good);
  }

  function hint(msg) {
    return h("p", { class: "hint" }, msg);
  }

  function grid(cls, ...children) {
    return h("div", { class: "grid " + cls }, children);
  }

  function actionRow(...children) {
    return h("div", { class: "actionrow" }, children);
  }

  function field(label, control, cls) {
    return h("label", { class: "field" + (cls ? " " + cls : "") }, h("span", { class: "caption" }, label), control);
  }

  // A password or secret with a button that shows what is typed (and hides it again). The input
  // is named by its caption alone (aria-labelledby), so the button's word is not part of its name.
  let secretCount = 0;
  function secretField(label, input, secret) {
    const id = "secret-caption-" + ++secretCount;
    input.setAttribute("aria-labelledby", id);
    const titles = secret ? [N_("Show the secret"), N_("Hide the secret")] : [N_("Show the password"), N_("Hide the password")];
    const button = h("button", { type: "button", class: "reveal", title: t(titles[0]) }, t("Show"));
    button.addEventListener("click", () => {
      const show = input.type === "password";
      input.type = show ? "text" : "password";
      button.textContent = show ? t("Hide") : t("Show");
      button.title = t(titles[show ? 1 : 0]);
    });
    return h("label", { class: "field" }, h("span", { class: "caption", id }, label), h("span", { class: "reveal-box" }, input, button));
  }

  function check(label, checked, onchange, extra) {
    return h(
      "label",
      { class: "check" },
      h("input", Object.assign({ type: "checkbox", checked: !!checked, onchange: (e) => onchange(e.target.checked) }, extra || {})),
      " ",
      label,
    );
  }

  function table(heads, numericLast) {
    const thead = heads
      ? h(
          "thead",
          null,
          h(
            "tr",
            null,
            heads.map((hd, i) => h("th", { class: numericLast && numericLast.includes(i) ? "num" : null }, hd)),
          ),
        )
      : null;
    const tbody = h("tbody");
    return { el: h("div", { class: "tablewrap" }, h("table", null, thead, tbody)), tbody };
  }

  function emptyNote(msg) {
    return h("p", { class: "empty", hidden: true }, msg);
  }

  // ---- focus across redraws --------------------------------------------------------------

  const FOCUSABLE = "a[href], button, input, select, textarea, summary, [tabindex]";

  function focusables(scope) {
    return Array.from(scope.querySelectorAll(FOCUSABLE)).filter((el) => !el.disabled && el.tabIndex >= 0);
  }

  // What a control is to the person using it: its kind and its name (own label, field caption
  // or text), so that the same control can be found again in a redrawn view.
  function focusKey(el) {
    const label = el.closest("label");
    const caption = label && (label.querySelector(".caption") || label);
    const name = el.getAttribute("aria-label") || (caption && caption.textContent) || (el.matches("button, a, summary") ? el.textContent : "");
    return el.tagName + ":" + (el.type || "") + ":" + String(name).trim();
  }

  // Runs `redraw`, which may replace what is in `scope`; if that took away the focused control,
  // the focus goes to its counterpart in the new content (the same control, else the one now at
  // its place), instead of falling to the page's body.
  function keepFocus(scope, redraw) {
    const doc = root.document;
    const active = doc.activeElement;
    if (!active || active === doc.body || !scope.contains(active)) return redraw();
    const key = focusKey(active);
    const before = focusables(scope);
    const nth = before.filter((el) => focusKey(el) === key).indexOf(active);
    const index = before.indexOf(active);
    const result = redraw();
    if (active.isConnected) return result;
    const after = focusables(scope);
    const same = after.filter((el) => focusKey(el) === key);
    const target = same.length ? same[Math.min(Math.max(nth, 0), same.length - 1)] : after[Math.min(index, after.length - 1)];
    if (target) target.focus();
    return result;
  }

  // For state.focusNext: the first field of the last row of a kind (the entry just added).
  function lastOf(rowSelector) {
    return (el) => {
      const rows = el.querySelectorAll(rowSelector);
      return rows.length ? rows[rows.length - 1].querySelector("input, select, textarea") : null;
    };
  }

  // Rebuilds a table body only when the data, written as JSON, differs from what was drawn last,
  // so that a button is not replaced under the pointer by a poll.
  function setRows(tbody, list, build) {
    const key = JSON.stringify(list);
    if (tbody.twKey === key) return false;
    tbody.twKey = key;
    const frag = root.document.createDocumentFragment();
    for (const item of list) frag.appendChild(build(item));
    tbody.replaceChildren(frag);
    return true;
  }

  // A cell longer than this can be focused, which shows it whole.
  const CLIP_FOCUS = 24;

  // A table cell of text chosen by others: escaped, isolated from the text around it (bdi), and
  // clipped with an ellipsis rather than widening its table; the whole text on hover (title) and
  // on focus (it wraps).
  function clipCell(parts, cls, extra) {
    const list = (Array.isArray(parts) ? parts : [parts]).map(visible).filter((p) => p !== "");
    const whole = list.join(" · ");
    const children = [];
    list.forEach((p, i) => {
      if (i) children.push(" · ");
      children.push(h("bdi", null, p));
    });
    const props = { class: "clip" + (cls ? " " + cls : ""), title: whole || null, tabindex: whole.length > CLIP_FOCUS ? 0 : null };
    return h("td", Object.assign(props, extra || {}), children);
  }

  function timeCell(rfc) {
    return h("td", { class: "nowrap", title: fmtDateTime(rfc) }, fmtTime(rfc));
  }

  function pill(msg, kind, title) {
    return h("span", { class: "pill" + (kind ? " " + kind : ""), title: title || null }, msg);
  }

  // ---- light and dark --------------------------------------------------------------------

  // "auto" follows the system's setting; "light" and "dark" are kept in this browser like the
  // language.
  const THEME_KEY = "tw-theme";
  const THEMES = [
    { id: "auto", label: N_("Automatic") },
    { id: "light", label: N_("Light") },
    { id: "dark", label: N_("Dark") },
  ];

  function readTheme(storage) {
    try {
      const v = storage ? storage.getItem(THEME_KEY) : null;
      return v === "light" || v === "dark" ? v : "auto";
    } catch (e) {
      return "auto"; // storage that cannot be read gives the automatic choice
    }
  }

  function writeTheme(storage, choice) {
    const v = choice === "light" || choice === "dark" ? choice : "auto";
    try {
      if (storage) {
        if (v === "auto") storage.removeItem(THEME_KEY);
        else storage.setItem(THEME_KEY, v);
      }
    } catch (e) {
      // Storage that cannot be written: the choice holds for this visit only.
    }
    return v;
  }

  function pageStorage() {
    try {
      return root.localStorage;
    } catch (e) {
      return null;
    }
  }

  // The root element always carries the theme in force; under "auto" it follows the system's
  // setting as it changes.
  let themeChoice = "auto";
  let systemDark = null;
  function applyTheme(choice) {
    themeChoice = choice;
    if (!systemDark && root.matchMedia) {
      systemDark = root.matchMedia("(prefers-color-scheme: dark)");
      systemDark.addEventListener("change", () => applyTheme(themeChoice));
    }
    const dark = choice === "dark" || (choice === "auto" && !!systemDark && systemDark.matches);
    root.document.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
  }

  function themeField() {
    return field(
      t("Appearance"),
      h(
        "select",
        { value: themeChoice, onchange: (e) => applyTheme(writeTheme(pageStorage(), e.target.value)) },
        THEMES.map((x) => h("option", { value: x.id }, t(x.label))),
      ),
    );
  }

  // ---- sign-in and shell -----------------------------------------------------------------

  function app() {
    return root.document.getElementById("app");
  }

  let loginShown = false;

  function showLogin(message) {
    loginShown = true;
    stopPolling();
    stopDashboard();
    state.refresh = null;
    const alert = banner("", message);
    const pw = h("input", { type: "password", name: "password", autocomplete: "current-password", required: true });
    const button = h("button", { type: "submit", class: "primary" }, t("Sign in"));
    const form = h(
      "form",
      {
        class: "login",
        onsubmit: async (e) => {
          e.preventDefault();
          button.disabled = true;
          try {
            state.status = await api("POST", "/api/login", { password: pw.value });
            await enter();
          } catch (err) {
            showBanner(alert, err.message);
            button.disabled = false;
            pw.select();
          }
        },
      },
      h("h1", { class: "brand" }, "Quillmere"),
      h("p", { class: "muted" }, t("Sign in with the administrator password.")),
      alert,
      secretField(t("Password"), pw),
      button,
    );
    app().replaceChildren(h("main", { class: "login-page" }, form));
    pw.focus();
  }

  async function enter() {
    adoptConfig(await api("GET", "/api/config"));
    // After signing in, the focus goes to the view (the password field it was in is gone).
    if (loginShown) state.focusNext = "#main";
    renderShell();
    tick();
    startPolling();
  }

  function adoptConfig(cfg) {
    cfg = cfg || {};
    for (const key of ["servers", "users", "hooks", "commands"]) if (!Array.isArray(cfg[key])) cfg[key] = [];
    if (!cfg.security || typeof cfg.security !== "object") cfg.security = {};
    if (!cfg.log || typeof cfg.log !== "object") cfg.log = {};
    for (const key of ["allow", "deny"]) if (!Array.isArray(cfg.security[key])) cfg.security[key] = [];
    for (const u of cfg.users) if (!Array.isArray(u.permissions)) u.permissions = [];
    state.config = cfg;
    state.savedUsers = new Set(cfg.users.map((u) => u.username));
    state.dirty = false;
    serverOpen = new WeakMap();
    savedHookUrl = new WeakMap(cfg.hooks.map((hk) => [hk, hk.url]));
  }

  const VIEW_BUILDERS = {
    overview: () => overviewView(),
    dashboard: () => dashboardView(),
    servers: () => serversView(),
    accounts: () => accountsView(),
    security: () => securityView(),
    logs: () => logsView(),
    settings: () => settingsView(),
  };

  // The view an address names ("#/activity"), or null for any other address.
  function viewOfHash(hash) {
    const m = /^#\/([a-z]+)$/.exec(String(hash || ""));
    const v = m && VIEWS.find((x) => x.route === m[1]);
    return v ? v.id : null;
  }

  function hashOfView(id) {
    const v = VIEWS.find((x) => x.id === id) || VIEWS[0];
    return "#/" + v.route;
  }

  // Goes to a view through its address; the hashchange listener draws it.
  function go(id) {
    const hash = hashOfView(id);
    if (root.location.hash === hash) showView(id);
    else root.location.hash = hash;
  }

  function showView(id) {
    if (id === state.view && app().querySelector(".shell")) return;
    state.view = id;
    state.notice = null;
    renderShell();
  }

  function navLinks() {
    return VIEWS.map((v) =>
      h(
        "a",
        {
          href: hashOfView(v.id),
          class: "nav" + (v.id === state.view ? " current" : ""),
          "aria-current": v.id === state.view ? "page" : null,
        },
        t(v.label),
      ),
    );
  }

  function sideBar() {
    return h(
      "aside",
      { class: "side" },
      h("div", { class: "brand" }, "Quillmere"),
      h("nav", { "aria-label": t("Views") }, navLinks()),
      h("div", { class: "spacer" }),
      state.status ? h("div", { class: "version" }, t("Version {version}", { version: state.status.version })) : null,
      state.desktop ? null : h("button", { type: "button", class: "signout", onclick: signOut }, t("Sign out")),
    );
  }

  function skipLink() {
    return h(
      "a",
      {
        class: "skip",
        href: "#main",
        onclick: (e) => {
          e.preventDefault(); // the address names the view, not a place in it
          const main = root.document.getElementById("main");
          if (main) main.focus();
        },
      },
      t("Skip to content"),
    );
  }

  // Draws the whole page for state.view. The focused control keeps the focus in the new page
  // (or its counterpart does); a pending state.focusNext moves it where an action leads instead.
  function renderShell() {
    loginShown = false;
    stopDashboard();
    state.refresh = null;
    const el = app();
    keepFocus(el, () => {
      const view = (VIEW_BUILDERS[state.view] || VIEW_BUILDERS.overview)();
      const main = h("main", { class: "main", id: "main", tabindex: -1 }, view);
      el.replaceChildren(h("div", { class: "shell" }, skipLink(), sideBar(), main));
    });
    if (state.refresh) state.refresh();
    markProblems(el);
    const next = state.focusNext;
    state.focusNext = null;
    if (next) {
      const target = typeof next === "function" ? next(el) : el.querySelector(next);
      if (target) target.focus();
    }
  }

  function startPolling() {
    stopPolling();
    state.timer = root.setInterval(tick, POLL_MS);
  }

  function stopPolling() {
    if (state.timer) root.clearInterval(state.timer);
    state.timer = null;
  }

  // A marker in the list where entries are missing: they left the program's memory before the
  // page read them, or the page dropped them to keep MAX_LOGS. Its id sorts it just below the
  // entry after it.
  function gapBefore(id) {
    return { id: id - 0.5, gap: true };
  }

  // Appends newly arrived entries, keeping the newest MAX_LOGS; `missed` says that entries
  // between the last one held and these are gone.
  function keepLogs(entries, missed) {
    const logs = state.logs;
    if (entries && entries.length) {
      if (missed && !(logs.length && logs[logs.length - 1].gap)) logs.push(gapBefore(entries[0].id));
      for (const e of entries) logs.push(e);
      state.lastLogId = entries[entries.length - 1].id;
    }
    let real = 0;
    for (const e of logs) if (!e.gap) real++;
    if (real > MAX_LOGS) {
      let drop = 0;
      for (let n = real - MAX_LOGS; n > 0 || logs[drop].gap; drop++) if (!logs[drop].gap) n--;
      logs.splice(0, drop, gapBefore(logs[drop].id));
    }
  }

  // Reads every entry after the last one held, oldest first, a page at a time until caught up
  // (or LOG_PAGES pages: the next poll goes on).
  async function catchUpLogs() {
    for (let i = 0; i < LOG_PAGES; i++) {
      const res = await api("GET", "/api/logs?oldest=1&limit=" + LOG_PAGE + "&after=" + encodeURIComponent(state.lastLogId));
      const entries = (res && res.entries) || [];
      keepLogs(entries, !!(res && res.missed));
      if (!res || !res.more || !entries.length) return;
    }
  }

  async function tick() {
    if (state.ticking || root.document.hidden) return;
    state.ticking = true;
    try {
      const [status, , blocked] = await Promise.all([api("GET", "/api/status"), catchUpLogs(), api("GET", "/api/blocked")]);
      state.status = status;
      state.blocked = (blocked && blocked.blocked) || [];
      if (state.refresh) state.refresh();
    } catch (e) {
      // The next poll tries again; after a sign-out the 401 has shown the sign-in screen.
    } finally {
      state.ticking = false;
    }
  }

  async function signOut() {
    if (state.dirty && !root.confirm(t("Discard the changes you have not saved?"))) return;
    try {
      await api("POST", "/api/logout");
    } catch (e) {
      // Signing out goes on whatever the server says.
    }
    state.dirty = false;
    state.logs = [];
    state.lastLogId = 0;
    state.logRows = MAX_ROWS;
    traffic.points = [];
    showLogin("");
  }

  // ---- editing routines ------------------------------------------------------------------

  function touch() {
    state.dirty = true;
    state.notice = null;
    for (const el of root.document.querySelectorAll(".dirty-mark")) el.textContent = t("Unsaved changes");
    for (const el of root.document.querySelectorAll(".notice-banner")) el.hidden = true;
  }

  function textField(label, value, oninput, extra) {
    const input = h(
      "input",
      Object.assign(
        {
          type: "text",
          spellcheck: false,
          autocomplete: "off",
          value: value == null ? "" : String(value),
          oninput: (e) => {
            oninput(e.target.value);
            touch();
          },
        },
        extra || {},
      ),
    );
    return field(label, input);
  }

  function noticeBanner() {
    const n = state.notice && !state.notice.save ? state.notice : null;
    const el = banner(n && n.good ? "good" : "", n ? n.text : "");
    el.classList.add("notice-banner");
    return el;
  }

  async function save(button) {
    if (button.getAttribute("aria-disabled")) return;
    const local = app().querySelector(".field-error[data-local]");
    if (local) {
      // Told in place: a redraw would take away what was typed in the marked fields.
      const out = button.closest(".savebar").querySelector(".outcome");
      out.className = "outcome notice-banner bad";
      out.setAttribute("role", "alert");
      out.textContent = t("Correct the marked fields first.");
      out.hidden = false;
      showFirstProblem(app().querySelector("[aria-invalid=true]"));
      return;
    }
    // Busy rather than disabled: a disabled button would drop the keyboard focus to the body.
    button.setAttribute("aria-disabled", "true");
    state.problems = [];
    const wasRunning = !!(state.status && state.status.running);
    try {
      const res = await api("PUT", "/api/config", state.config);
      adoptConfig(res.config);
      state.status = res.status;
      if (res.status && !res.status.running && !wasRunning) {
        state.notice = savedStoppedNotice();
      } else if (res.status && res.status.error) {
        state.notice = { text: t("Saved, but the servers could not start: {error}", { error: tServer(res.status.error) }), good: false, save: true };
      } else {
        const text = res.status && res.status.running ? t("Saved. The servers restarted with the new settings.") : t("Saved.");
        state.notice = { text, good: true, save: true };
      }
    } catch (err) {
      if (err instanceof SignedOut) return;
      state.notice = { text: err.message, good: false, save: true };
      state.problems = refusalProblems(err.raw, state.config);
    }
    renderShell();
    const first = state.problems.length ? app().querySelector("[aria-invalid=true]") : null;
    if (first) showFirstProblem(first);
  }

  // Saving while the servers are stopped starts nothing (and the program drops the error of a
  // start that failed with the configuration replaced): the outcome offers to start them with the
  // new settings.
  function savedStoppedNotice() {
    return { text: t("Saved. The servers are stopped."), good: true, save: true, offerStart: true };
  }

  async function startServers() {
    state.status = await api("POST", "/api/start");
    return state.status;
  }

  function startOffer() {
    const button = h("button", { type: "button", class: "primary" }, t("Start servers"));
    button.addEventListener("click", async () => {
      if (button.getAttribute("aria-disabled")) return;
      button.setAttribute("aria-disabled", "true");
      try {
        const st = await startServers();
        state.notice =
          st && st.error
            ? { text: t("The servers could not start: {error}", { error: tServer(st.error) }), good: false, save: true, offerStart: true }
            : { text: t("The servers are running."), good: true, save: true };
      } catch (err) {
        if (err instanceof SignedOut) return;
        state.notice = { text: err.message, good: false, save: true };
      }
      state.focusNext = ".savebar .outcome";
      renderShell();
    });
    return button;
  }

  // The save bar stays in sight at the bottom of the window, with the outcome of the last save:
  // a refusal in full, the fields it is about marked in the view.
  function saveBar() {
    const button = h("button", { type: "button", class: "primary" }, t("Save and apply"));
    button.addEventListener("click", () => save(button));
    const n = state.notice && state.notice.save ? state.notice : null;
    const outcome = h(
      "div",
      { class: "outcome notice-banner" + (n ? (n.good ? " good" : " bad") : ""), role: n && !n.good ? "alert" : "status", hidden: !n, tabindex: -1 },
      n ? n.text : "",
      n && n.offerStart ? [" ", startOffer()] : null,
    );
    return h("div", { class: "savebar" }, actionRow(button, h("span", { class: "muted dirty-mark" }, state.dirty ? t("Unsaved changes") : "")), outcome);
  }

  function numberValue(v) {
    const n = Math.trunc(Number(v));
    return isNaN(n) ? null : n;
  }

  function listField(label, list, onchange, placeholder, path) {
    const area = h(
      "textarea",
      {
        "data-path": path,
        rows: 4,
        spellcheck: false,
        placeholder,
        value: (list || []).join("\n"),
        oninput: (e) => {
          onchange(
            e.target.value
              .split(/[\n,]/)
              .map((s) => s.trim())
              .filter((s) => s !== ""),
          );
          touch();
        },
      },
    );
    return field(label, area);
  }

  // A whole number not below `least`: what is typed, or `least` when it is not a number.
  // A whole number not below `least`: what is typed, or `least` when the field is empty. A
  // number below `least` is refused in the field (marked, and the draft not saved), never turned
  // into another value (-5 would otherwise save as 0, which means no limit).
  function wholeNumberField(label, least, shown, placeholder, onchange, path) {
    const input = h("input", {
      "data-path": path,
      type: "number",
      min: least,
      step: 1,
      placeholder,
      value: shown,
      oninput: (e) => {
        const n = numberValue(e.target.value);
        const low = e.target.value !== "" && n !== null && n < least;
        markField(input, low ? t("Enter a whole number from {n} up.", { n: least }) : "", true);
        if (!low) onchange(Math.max(least, n || least));
        touch();
      },
    });
    return field(label, input);
  }

  function limitField(label, value, onchange, path) {
    return wholeNumberField(label, 0, value ? String(value) : "", t("no limit"), onchange, path);
  }

  function multiplierField(label, value, onchange, path) {
    return wholeNumberField(label, 1, String(value || 1), null, onchange, path);
  }

  // ---- refusals at their fields ----------------------------------------------------------

  const TOP_KEYS = new Set(["root", "servers", "users", "security", "log", "hooks", "commands", "admin"]);
  const ENTRY_NAMES = { servers: N_("Server {n}"), users: N_("Account {n}"), hooks: N_("Webhook {n}"), commands: N_("Command {n}") };

  // The configuration path a line of a refusal is about ("servers[1].port: ..." gives
  // "servers[1].port"), or "" for a line about no setting.
  function messagePath(line) {
    const m = /^([a-z_]+)((?:\[\d+\])?(?:\.[a-z_]+(?:\[\d+\])?)*)(?=[: ])/.exec(String(line));
    return m && TOP_KEYS.has(m[1]) ? m[1] + m[2] : "";
  }

  // The lines of a refusal (as the server wrote it) with the setting each is about; the line
  // about a new account without a password is about that account's password field.
  function refusalProblems(message, cfg) {
    const out = [];
    for (const line of String(message || "").split("\n")) {
      if (!line) continue;
      let path = messagePath(line);
      const m = /^account "(.*)" is new and needs a password$/.exec(line);
      if (!path && m && cfg) {
        const i = (cfg.users || []).findIndex((u) => u.username === m[1]);
        if (i >= 0) path = "users[" + i + "].password";
      }
      out.push({ path, line });
    }
    return out;
  }

  // "Server 2 · Port": the entry a path is in, counted from 1, and the field's caption.
  function fieldName(path, caption) {
    const m = /^(servers|users|hooks|commands)\[(\d+)\]/.exec(path);
    const parts = [];
    if (m) parts.push(t(ENTRY_NAMES[m[1]], { n: Number(m[2]) + 1 }));
    parts.push(caption || path.replace(/^.*\./, ""));
    return parts.join(" · ");
  }

  // The field a path is about in `scope`: the same path, else the nearest enclosing one, else
  // the first field inside it ("servers[1]" marks the server's first field).
  function fieldFor(scope, path) {
    const fields = Array.from(scope.querySelectorAll("[data-path]"));
    let best = null;
    for (const el of fields) {
      const p = el.getAttribute("data-path");
      if (p === path) return el;
      if ((path.startsWith(p + "[") || path.startsWith(p + ".")) && (!best || p.length > best.getAttribute("data-path").length)) best = el;
    }
    return best || fields.find((el) => el.getAttribute("data-path").startsWith(path + ".")) || null;
  }

  // Marks a field as wrong with a message beside it, or clears the mark (empty message).
  // `local` marks are the page's own refusals, which block saving until mended.
  function markField(el, message, local) {
    const box = el.closest(".field") || el.parentNode;
    let note = box.querySelector(".field-error");
    if (!message) {
      if (note && (!local || note.hasAttribute("data-local"))) {
        note.remove();
        el.removeAttribute("aria-invalid");
        el.removeAttribute("aria-describedby");
        if (el.hasAttribute("data-named")) el.removeAttribute("aria-label");
      }
      return;
    }
    // The note is inside the field's label: the field is named by its caption alone.
    const caption = box.querySelector(".caption");
    if (caption && !el.hasAttribute("aria-label")) {
      el.setAttribute("aria-label", caption.textContent);
      el.setAttribute("data-named", "");
    }
    if (!note) {
      note = h("span", { class: "field-error", id: "err-" + ++markCount });
      box.appendChild(note);
    }
    note.toggleAttribute("data-local", !!local);
    note.textContent = message;
    el.setAttribute("aria-invalid", "true");
    el.setAttribute("aria-describedby", note.id);
  }
  let markCount = 0;

  // Marks the fields of the refusal kept in state.problems that the view shows; returns the
  // first field marked.
  function markProblems(scope) {
    let first = null;
    for (const p of state.problems) {
      if (!p.path) continue;
      const el = fieldFor(scope, p.path);
      if (!el) continue;
      const captionEl = el.closest("label") && el.closest("label").querySelector(".caption");
      const shown = tServer(p.line);
      const rest = shown.startsWith(p.path) ? shown.slice(p.path.length).replace(/^:\s*/, "") : shown;
      markField(el, fieldName(p.path, captionEl && captionEl.textContent) + ": " + rest, false);
      if (!first) first = el;
    }
    return first;
  }

  function showFirstProblem(el) {
    el.scrollIntoView({ block: "center" });
    el.focus({ preventScroll: true });
  }

  // ---- overview --------------------------------------------------------------------------

  // The server a start failure names: the program words it "<protocol> server on <address>: ..."
  // with the address the status lists for a stopped server. -1 when the error names none.
  function failedServer(error, servers) {
    const m = /^([a-z]+) server on (.+?): /.exec(String(error || ""));
    if (!m) return -1;
    return servers.findIndex((s) => !s.running && s.protocol === m[1] && s.address === m[2]);
  }

  function overviewView() {
    const errorBanner = banner("", "");
    const noAccounts = h(
      "div",
      { class: "banner note" },
      t("There are no accounts yet, so nobody can connect."),
      " ",
      h("a", { href: hashOfView("accounts") }, t("Add an account")),
    );
    noAccounts.hidden = state.savedUsers.size > 0;

    const dot = h("span", { class: "dot" });
    const label = h("strong", { class: "state-label" });
    const since = h("span", { class: "muted" });
    const toggle = h("button", { type: "button" });
    toggle.addEventListener("click", async () => {
      toggle.disabled = true;
      try {
        if (state.status && state.status.running) state.status = await api("POST", "/api/stop");
        else await startServers();
      } catch (e) {
        // The next refresh shows the status with its error.
      }
      toggle.disabled = false;
      refresh();
    });
    const statePanel = h("section", { class: "panel state" }, dot, label, since, h("span", { class: "grow" }), toggle);

    const servers = table([t("Protocol"), t("Address"), t("State"), t("Connections")], [3]);
    const recent = table(null);
    const recentEmpty = emptyNote(t("Nothing has happened yet."));
    const howTo = connectSection();

    function refresh() {
      const st = state.status || { servers: [] };
      const error = st.error || "";
      const failed = failedServer(error, st.servers || []);
      showBanner(errorBanner, error ? tServer(error) : "");
      dot.className = "dot" + (st.running ? " ok" : error ? " bad" : "");
      label.textContent = st.running ? t("Running") : t("Stopped");
      since.textContent = st.running && st.since ? t("since {time}", { time: fmtDateTime(st.since) }) : "";
      toggle.textContent = st.running ? t("Stop servers") : t("Start servers");
      toggle.className = st.running ? "" : "primary";
      const rows = (st.servers || []).map((s, i) => (i === failed ? { ...s, failed: true } : s));
      setRows(servers.tbody, rows, (s) =>
        h(
          "tr",
          { class: s.failed ? "failed" : null },
          h("td", null, upper(s.protocol)),
          clipCell(s.address, "mono addr"),
          h(
            "td",
            null,
            s.running ? pill(t("Listening"), "ok") : s.disabled ? pill(t("Turned off")) : s.failed ? pill(t("Could not start"), "bad") : pill(t("Stopped")),
          ),
          h("td", { class: "num" }, s.running ? fmtNum(s.sessions || 0) : "–"),
        ),
      );
      const last = [];
      for (let i = state.logs.length - 1; i >= 0 && last.length < 8; i--) {
        const e = state.logs[i];
        if (!e.gap && e.event !== "connect" && e.event !== "disconnect") last.push(e);
      }
      setRows(recent.tbody, last, (e) =>
        h(
          "tr",
          { class: e.level },
          timeCell(e.time),
          h("td", { class: "nowrap" }, eventLabel(e)),
          h("td", null, upper((e.attrs || {}).proto)),
          clipCell((e.attrs || {}).user),
          clipCell(eventDetailParts(e), "mono wide"),
        ),
      );
      recentEmpty.hidden = last.length > 0;
      howTo.update(st);
    }
    state.refresh = refresh;

    return [
      head(t("Overview")),
      errorBanner,
      noAccounts,
      statePanel,
      howTo.el,
      flushPanel(t("Servers"), servers.el),
      flushPanel(t("Recent activity"), recent.el, recentEmpty),
    ];
  }

  // ---- blocked addresses (dashboard and security) ----------------------------------------

  // `after` gets the list as it stands after the unblock, or null when it is not known.
  function unblockButton(address, after) {
    const button = h(
      "button",
      { type: "button", "aria-label": t("Unblock {address}", { address: visible(address) }) },
      t("Unblock"),
    );
    // Busy rather than disabled: a disabled button would drop the keyboard focus to the body.
    button.addEventListener("click", async () => {
      if (button.getAttribute("aria-disabled")) return;
      button.setAttribute("aria-disabled", "true");
      let list = null;
      try {
        const res = await api("POST", "/api/unblock", { address });
        if (res && Array.isArray(res.blocked)) list = res.blocked;
      } catch (e) {
        if (e instanceof SignedOut) return;
        button.removeAttribute("aria-disabled"); // the next poll brings the current list
      }
      after(list);
    });
    return button;
  }

  function blockedRows(tbody, list, after) {
    keepFocus(tbody, () =>
      setRows(tbody, list, (b) =>
        h(
          "tr",
          null,
          clipCell(b.address, "mono addr"),
          h("td", null, t("level {n}", { n: b.level || 1 })),
          h("td", null, t("until {time}", { time: fmtTime(b.until) })),
          h("td", { class: "num" }, unblockButton(b.address, after)),
        ),
      ),
    );
  }

  // ---- how to connect --------------------------------------------------------------------

  // A connect address for one account: the API gives "scheme://USER@host:port/", and the name
  // goes where USER is, escaped as a URL's user part needs ("@" and ":" in a name stay part of it).
  function connectURL(url, user) {
    if (!user) return url;
    return String(url).replace(/^([a-z]+:\/\/)USER@/, (m, scheme) => scheme + encodeURIComponent(user) + "@");
  }

  // What a client asks the person to check on its first connection, in the client's own words:
  // "ED25519 SHA256:…" for an SSH host key (the OpenSSH prompt), the colon-separated SHA-256 of a
  // certificate; empty when the server has neither.
  function fingerprintText(server) {
    if (server && server.host_key) return server.host_key.type + " " + server.host_key.fingerprint;
    if (server && server.certificate) return "SHA-256 " + server.certificate.fingerprint;
    return "";
  }

  function protocolLabel(server) {
    if (server.protocol !== "ftps") return upper(server.protocol);
    return server.tls_mode === "implicit" ? t("FTPS (implicit TLS)") : t("FTPS (explicit TLS)");
  }

  // Puts `value` on the clipboard; the button says so for a moment.
  async function copyText(value, button) {
    let done = false;
    try {
      if (root.navigator.clipboard && root.navigator.clipboard.writeText) {
        await root.navigator.clipboard.writeText(value);
        done = true;
      }
    } catch (e) {
      done = false; // no clipboard permission: the selection below does it
    }
    if (!done) {
      const area = h("textarea", { class: "offscreen", readOnly: true }, value);
      root.document.body.appendChild(area);
      area.select();
      try {
        done = root.document.execCommand("copy");
      } catch (e) {
        done = false;
      }
      area.remove();
    }
    button.textContent = done ? t("Copied") : t("Copy failed");
    root.setTimeout(() => (button.textContent = t("Copy")), 1500);
  }

  function copyRow(caption, value) {
    const button = h("button", { type: "button", class: "copy" }, t("Copy"));
    button.addEventListener("click", () => copyText(value, button));
    return h("div", { class: "connect-row" }, caption ? h("span", { class: "caption muted" }, caption) : null, h("code", { class: "mono connect-value" }, value), button);
  }

  // The Overview's "How to connect": each running server's addresses, for one account or with USER
  // in place of the name, and the fingerprint its clients are asked to trust. Fetched again when
  // the servers start, stop or move.
  function connectSection() {
    const users = (state.config && state.config.users ? state.config.users : []).map((u) => u.username).filter((n) => state.savedUsers.has(n));
    let user = "";
    let data = null;
    let drawnKey = null;
    let fetchKey = null;
    const select = h(
      "select",
      {
        class: "connect-user",
        onchange: (e) => {
          user = e.target.value;
          draw();
        },
      },
      h("option", { value: "" }, t("Any account (USER)")),
      users.map((n) => h("option", { value: n }, n)),
    );
    const list = h("div", { class: "connect-list" });
    const empty = emptyNote(t("Start the servers to see the addresses clients can use."));
    const el = panel(t("How to connect"), users.length ? field(t("Addresses for"), select) : null, list, empty);
    el.classList.add("connect");

    function draw() {
      const servers = (data && data.servers) || [];
      const key = JSON.stringify([servers, user]);
      if (key === drawnKey) return;
      drawnKey = key;
      empty.hidden = servers.length > 0;
      list.replaceChildren(
        ...servers.map((s) => {
          const print = fingerprintText(s);
          return h(
            "div",
            { class: "connect-server" },
            h("h3", null, protocolLabel(s), " ", h("span", { class: "muted" }, t("port {port}", { port: s.port }))),
            (s.addresses || []).length ? s.addresses.map((a) => copyRow(null, connectURL(a.url, user))) : h("p", { class: "muted" }, t("This machine has no network address to offer.")),
            print ? copyRow(s.host_key ? t("Host key") : t("Certificate"), print) : null,
          );
        }),
      );
    }

    async function load() {
      try {
        data = await api("GET", "/api/connect");
      } catch (e) {
        data = null;
      }
      draw();
    }

    function update(st) {
      const key = JSON.stringify([!!(st && st.running), st && st.since, ((st && st.servers) || []).map((s) => s.address)]);
      if (key === fetchKey) return;
      fetchKey = key;
      if (st && st.running) load();
      else {
        data = null;
        draw();
      }
    }

    return { el, update };
  }

  // ---- dashboard -------------------------------------------------------------------------

  function stopDashboard() {
    if (dash.timer) root.clearTimeout(dash.timer);
    dash.timer = null;
    dash.gen++;
  }

  function card(caption) {
    const value = h("div", { class: "value" }, "–");
    const sub = h("div", { class: "sub muted" });
    return { el: h("div", { class: "card" }, h("div", { class: "caption" }, caption), value, sub), value, sub };
  }

  function transferText(s) {
    const parts = [];
    if (s.bytes_up) parts.push("↑ " + fmtBytes(s.bytes_up));
    if (s.bytes_down) parts.push("↓ " + fmtBytes(s.bytes_down));
    if (s.files) parts.push(t(s.files === 1 ? "{n} file" : "{n} files", { n: fmtNum(s.files) }));
    return parts.length ? parts.join(" · ") : "–";
  }

  // The cards at the top of the dashboard.
  function dashCards() {
    const cConn = card(t("Connected now"));
    const cUp = card(t("Uploads"));
    const cDown = card(t("Downloads"));
    const cData = card(t("Data moved"));
    const cErr = card(t("Errors"));
    function draw(d) {
      const list = d.sessions || [];
      const stats = d.stats || {};
      const counts = d.counts || {};
      cConn.value.textContent = fmtNum(list.length);
      const countText = Object.keys(counts).map((p) => upper(p) + " " + fmtNum(counts[p]));
      cConn.sub.textContent = countText.length ? countText.join(" · ") : stats.since ? t("nobody") : t("servers stopped");
      cUp.value.textContent = fmtNum(stats.uploads || 0);
      cUp.sub.textContent = fmtBytes(stats.bytes_up || 0);
      cDown.value.textContent = fmtNum(stats.downloads || 0);
      cDown.sub.textContent = fmtBytes(stats.bytes_down || 0);
      cData.value.textContent = fmtBytes((stats.bytes_up || 0) + (stats.bytes_down || 0));
      cData.sub.textContent = stats.since ? t("since {time}", { time: fmtDateTime(stats.since) }) : t("servers stopped");
      cErr.value.textContent = fmtNum(stats.failures || 0);
      cErr.sub.textContent = t("failed transfers");
      cErr.el.classList.toggle("bad", (stats.failures || 0) > 0);
    }
    return { el: h("div", { class: "cards" }, cConn.el, cUp.el, cDown.el, cData.el, cErr.el), draw };
  }

  // Who is connected, with a Disconnect button per session. The rows are rebuilt only when the
  // set of sessions changes; the transfer cells are updated in place.
  function dashSessions(showError) {
    const sessions = table([t("Account"), t("Protocol"), t("Client"), t("Since"), t("Transferred"), h("span", { class: "sr-only" }, t("Actions"))], [5]);
    const empty = emptyNote(t("Nobody is connected."));
    let sessionKey = null;
    const transferCells = new Map();

    async function disconnect(s, button) {
      const question = s.user
        ? t("Disconnect {user} ({address})? A transfer in progress is cut off.", { user: visible(s.user), address: visible(s.remote) })
        : t("Disconnect a client that has not signed in ({address})? A transfer in progress is cut off.", { address: visible(s.remote) });
      if (button.getAttribute("aria-disabled") || !root.confirm(question)) return;
      button.setAttribute("aria-disabled", "true");
      button.textContent = t("Disconnecting…");
      try {
        await api("POST", "/api/sessions/" + encodeURIComponent(s.id) + "/disconnect");
      } catch (err) {
        if (err instanceof SignedOut) return;
        button.removeAttribute("aria-disabled");
        button.textContent = t("Disconnect");
        showError(err.message);
      }
    }

    function row(s) {
      const cell = h("td", { class: "nowrap" });
      transferCells.set(s.id, cell);
      const who = s.user ? visible(s.user) + " (" + visible(s.remote) + ")" : visible(s.remote);
      const button = h("button", { type: "button", class: "danger", "aria-label": t("Disconnect {who}", { who }) }, t("Disconnect"));
      button.addEventListener("click", () => disconnect(s, button));
      return h(
        "tr",
        null,
        s.user ? clipCell(s.user) : h("td", null, h("span", { class: "muted" }, t("signing in…"))),
        h("td", null, upper(s.protocol)),
        clipCell(s.remote, "mono addr"),
        timeCell(s.since),
        cell,
        h("td", { class: "num" }, button),
      );
    }

    function draw(d) {
      const list = d.sessions || [];
      const key = JSON.stringify(list.map((s) => [s.id, s.user]));
      if (key !== sessionKey) {
        sessionKey = key;
        transferCells.clear();
        keepFocus(sessions.tbody, () => {
          const frag = root.document.createDocumentFragment();
          for (const s of list) frag.appendChild(row(s));
          sessions.tbody.replaceChildren(frag);
        });
      }
      for (const s of list) {
        const cell = transferCells.get(s.id);
        if (cell) cell.textContent = transferText(s);
      }
      empty.hidden = list.length > 0;
    }
    return { el: flushPanel(t("Connected people"), sessions.el, empty), draw };
  }

  function dashFiles() {
    const files = table([t("Time"), t("Event"), t("Account"), t("File"), t("Size")], [4]);
    const empty = emptyNote(t("No file activity yet."));
    function draw(d) {
      const list = d.files || [];
      setRows(files.tbody, list, (f) =>
        h(
          "tr",
          null,
          timeCell(f.time),
          h("td", null, EVENTS[f.event] ? t(EVENTS[f.event]) : visible(f.event)),
          clipCell(f.user),
          clipCell(text(f.path) + (f.target ? " → " + f.target : ""), "mono wide"),
          h("td", { class: "num nowrap" }, f.event === "upload" || f.event === "download" ? fmtBytes(f.bytes || 0) : ""),
        ),
      );
      empty.hidden = list.length > 0;
    }
    return { el: flushPanel(t("Recent file activity"), files.el, empty), draw };
  }

  function dashBlocked() {
    const blocked = table([t("Address"), t("Level"), t("Blocked"), h("span", { class: "sr-only" }, t("Actions"))]);
    const empty = emptyNote(t("No address is blocked."));
    function draw(d) {
      const list = d.blocked || [];
      blockedRows(blocked.tbody, list, (now) => now && draw({ blocked: now }));
      empty.hidden = list.length > 0;
    }
    return { el: flushPanel(t("Blocked addresses"), blocked.el, empty), draw };
  }

  function webhookPill(r) {
    const attempts = r.attempts > 1 ? t("{n} attempts", { n: r.attempts }) : "";
    if (r.ok) return pill(r.status ? t("Delivered ({status})", { status: r.status }) : t("Delivered"), "ok", attempts);
    const error = r.error ? tServer(r.error) : "";
    const reason = r.status ? "HTTP " + r.status : error || t("no answer");
    // A message that says "failed" itself ("Failed to connect") is not prefixed with another.
    const label = /^failed\b/i.test(reason) ? reason.charAt(0).toUpperCase() + reason.slice(1) : t("Failed: {reason}", { reason });
    return pill(label, "bad", [attempts, error].filter(Boolean).join("\n"));
  }

  function dashHooks() {
    const hooks = table([t("Time"), t("Event"), t("Host"), t("Result")]);
    const empty = emptyNote(t("No webhook has been called yet."));
    function draw(d) {
      const list = d.webhooks || [];
      setRows(hooks.tbody, list, (r) => h("tr", null, timeCell(r.time), clipCell(r.event), clipCell(r.host, "mono"), h("td", null, webhookPill(r))));
      empty.hidden = list.length > 0;
    }
    return { el: flushPanel(t("Recent webhook calls"), hooks.el, empty), draw };
  }

  // A polite live region: a screen reader hears the counts when they change, between what it is
  // reading, instead of every poll's redraw.
  function dashAnnounce() {
    const el = h("div", { class: "sr-only", role: "status", "aria-live": "polite" });
    let last = null;
    function draw(d) {
      const stats = d.stats || {};
      const now = t("Connected now: {n}. Uploads: {up}. Downloads: {down}. Errors: {errors}.", {
        n: fmtNum((d.sessions || []).length),
        up: fmtNum(stats.uploads || 0),
        down: fmtNum(stats.downloads || 0),
        errors: fmtNum(stats.failures || 0),
      });
      if (last !== null && now !== last) el.textContent = now;
      last = now;
    }
    return { el, draw };
  }

  // ---- traffic chart ---------------------------------------------------------------------

  // A point of the chart per dashboard poll: the bytes per second each way since the point
  // before, from the live byte counters of the sessions (a session new since then counts from
  // zero). The totals of finished transfers would put a whole file into the poll it ended in.
  // A session that ended between two polls takes its last bytes with it. After a pause longer
  // than TRAFFIC_GAP (the dashboard was not shown) a point has no rate: the lines break there.
  function trafficPoint(prev, d, now) {
    const list = d.sessions || [];
    const bytes = new Map();
    for (const s of list) bytes.set(s.id, [Number(s.bytes_up) || 0, Number(s.bytes_down) || 0]);
    const point = { t: now, sessions: list.length, bytes, up: null, down: null };
    if (!prev || now <= prev.t || now - prev.t > TRAFFIC_GAP) return point;
    let up = 0;
    let down = 0;
    for (const [id, [u, dn]] of bytes) {
      const was = prev.bytes.get(id) || [0, 0];
      up += Math.max(0, u - was[0]);
      down += Math.max(0, dn - was[1]);
    }
    const seconds = (now - prev.t) / 1000;
    point.up = up / seconds;
    point.down = down / seconds;
    return point;
  }

  // Adds a point and forgets those older than the chart's window.
  function keepTraffic(points, point) {
    points.push(point);
    let drop = 0;
    while (drop < points.length && points[drop].t < point.t - TRAFFIC_MS) drop++;
    points.splice(0, drop);
    return points;
  }

  // The least round number at or above v: 1, 2 or 5 times a power of ten (of 1024-byte units
  // for bytes, so that the scale reads "2.0 MB/s" rather than "1.9 MB/s").
  function roundUp(v, bytes) {
    if (!(v > 0)) return 1;
    let unit = 1;
    if (bytes) while (unit * 1024 <= v) unit *= 1024;
    const r = v / unit;
    const p = Math.pow(10, Math.floor(Math.log10(r)));
    for (const m of [1, 2, 5, 10]) if (m * p >= r - 1e-9) return m * p * unit;
    return 10 * p * unit;
  }

  // The path of one series in a w x h box whose right edge is `end` and left edge TRAFFIC_MS
  // before it, `max` at the top. A point without a value, or one after a pause, starts a new
  // piece; `step` draws the value as held until the next point (a count, not a rate).
  function chartPath(points, key, end, max, w, h, step) {
    const x = (t) => Math.round((w * (1 - (end - t) / TRAFFIC_MS)) * 10) / 10;
    const y = (v) => Math.round((h - (h * Math.min(v, max)) / max) * 10) / 10;
    let out = "";
    let last = null;
    for (const p of points) {
      const v = p[key];
      if (v == null) {
        last = null;
        continue;
      }
      if (last && p.t - last.t <= TRAFFIC_GAP) out += step ? " H" + x(p.t) + " V" + y(v) : " L" + x(p.t) + " " + y(v);
      else out += (out ? " " : "") + "M" + x(p.t) + " " + y(v);
      last = p;
    }
    return out;
  }

  function fmtRate(v) {
    return t("{size}/s", { size: fmtBytes(Math.round(v || 0)) });
  }

  // The charts' summaries, for screen readers: the latest value and the highest in the window.
  function trafficSummary(points) {
    const rated = points.filter((p) => p.up != null);
    const last = rated[rated.length - 1];
    const traffic = last
      ? t("Traffic over the last 10 minutes: now {up} up and {down} down; at most {upMax} up and {downMax} down.", {
          up: fmtRate(last.up),
          down: fmtRate(last.down),
          upMax: fmtRate(Math.max(...rated.map((p) => p.up))),
          downMax: fmtRate(Math.max(...rated.map((p) => p.down))),
        })
      : t("Traffic over the last 10 minutes: not measured yet.");
    const now = points.length ? points[points.length - 1].sessions : 0;
    const sessions = t("Sessions over the last 10 minutes: now {n}, at most {max}.", {
      n: fmtNum(now),
      max: fmtNum(Math.max(0, ...points.map((p) => p.sessions))),
    });
    return { traffic, sessions };
  }

  const SVG_NS = "http://www.w3.org/2000/svg";
  function svg(tag, attrs, ...children) {
    const el = root.document.createElementNS(SVG_NS, tag);
    for (const name of Object.keys(attrs || {})) if (attrs[name] != null) el.setAttribute(name, String(attrs[name]));
    for (const c of children) el.appendChild(c);
    return el;
  }

  const CHART_W = 600;
  const CHART_H = 100;

  // One chart: a legend above, the drawing (an image named by its summary), the scale's top
  // and the time span around it.
  function chart(series) {
    const lines = series.map((s) => svg("path", { class: "line " + s.cls, "vector-effect": "non-scaling-stroke" }));
    const picture = svg(
      "svg",
      { class: "chart-svg", viewBox: "0 0 " + CHART_W + " " + CHART_H, preserveAspectRatio: "none", role: "img", focusable: "false" },
      svg("path", { class: "grid", d: "M0 0.5 H" + CHART_W + " M0 " + CHART_H / 2 + " H" + CHART_W, "vector-effect": "non-scaling-stroke" }),
      svg("path", { class: "axis", d: "M0 " + (CHART_H - 0.5) + " H" + CHART_W, "vector-effect": "non-scaling-stroke" }),
      ...lines,
    );
    const values = series.map(() => h("span", { class: "legend-value" }));
    const legend = h(
      "div",
      { class: "legend", "aria-hidden": "true" },
      series.map((s, i) => h("span", { class: "legend-item" }, h("span", { class: "swatch " + s.cls }), s.label + " ", values[i])),
    );
    const top = h("span", { class: "chart-top muted" });
    const el = h(
      "figure",
      { class: "chart" },
      legend,
      h("div", { class: "chart-box" }, top, picture),
      h("div", { class: "chart-span muted", "aria-hidden": "true" }, h("span", null, t("10 minutes ago")), h("span", null, t("now"))),
    );
    return { el, picture, lines, values, top };
  }

  // The dashboard's traffic panel, drawn from the points every poll adds to traffic.points
  // (kept while the page is open, so the chart goes on after a visit to another view).
  function dashTraffic() {
    const rates = chart([
      { cls: "up", label: t("Upload") },
      { cls: "down", label: t("Download") },
    ]);
    const people = chart([{ cls: "sessions", label: t("Sessions") }]);
    function draw(d) {
      const points = traffic.points;
      keepTraffic(points, trafficPoint(points[points.length - 1], d, Date.now()));
      const end = points[points.length - 1].t;
      const rated = points.filter((p) => p.up != null);
      const rateMax = roundUp(Math.max(0, ...rated.map((p) => Math.max(p.up, p.down))), true);
      const peopleMax = roundUp(Math.max(0, ...points.map((p) => p.sessions)), false);
      rates.lines[0].setAttribute("d", chartPath(points, "up", end, rateMax, CHART_W, CHART_H, false));
      rates.lines[1].setAttribute("d", chartPath(points, "down", end, rateMax, CHART_W, CHART_H, false));
      people.lines[0].setAttribute("d", chartPath(points, "sessions", end, peopleMax, CHART_W, CHART_H, true));
      const last = rated[rated.length - 1];
      rates.values[0].textContent = last ? fmtRate(last.up) : "–";
      rates.values[1].textContent = last ? fmtRate(last.down) : "–";
      people.values[0].textContent = fmtNum(points[points.length - 1].sessions);
      rates.top.textContent = fmtRate(rateMax);
      people.top.textContent = fmtNum(peopleMax);
      const summary = trafficSummary(points);
      rates.picture.setAttribute("aria-label", summary.traffic);
      people.picture.setAttribute("aria-label", summary.sessions);
    }
    return { el: panel(t("Traffic, last 10 minutes"), h("div", { class: "traffic" }, rates.el, people.el)), draw };
  }

  function dashboardView() {
    const errorBanner = banner("", "");
    const showError = (msg) => showBanner(errorBanner, msg);
    const gen = dash.gen;
    const parts = [dashAnnounce(), dashCards(), dashTraffic(), dashSessions(showError), dashFiles(), dashBlocked(), dashHooks()];

    async function poll() {
      if (gen !== dash.gen) return;
      if (!root.document.hidden) {
        try {
          const d = (await api("GET", "/api/dashboard")) || {};
          if (gen !== dash.gen) return;
          for (const part of parts) part.draw(d);
          showError("");
        } catch (err) {
          if (err instanceof SignedOut) return;
          if (gen === dash.gen) showError(err.message);
        }
      }
      if (gen === dash.gen) dash.timer = root.setTimeout(poll, DASH_MS);
    }
    poll();

    return [head(t("Dashboard")), errorBanner, parts.map((p) => p.el)];
  }

  // ---- activity --------------------------------------------------------------------------

  // What is worked out from an entry never changes for one language, and the activity view
  // filters up to 5000 entries and formats up to 500 rows: keep it per entry.
  let memoLang = "";
  let memos = {};

  function memo(kind, e, fn) {
    const lang = twLang.active();
    if (lang !== memoLang) {
      memoLang = lang;
      memos = {};
    }
    const m = memos[kind] || (memos[kind] = new WeakMap());
    let v = m.get(e);
    if (v === undefined) {
      v = fn(e);
      m.set(e, v);
    }
    return v;
  }

  function haystack(e) {
    return memo("haystack", e, () => {
      const a = e.attrs || {};
      return [eventLabel(e), text(a.proto), text(a.user), text(a.remote), eventDetails(e)].join(" ").toLowerCase();
    });
  }

  // The entries to draw, newest first, at most `limit` (MAX_ROWS when not given), and how many
  // passed the filter. The markers of missing entries stay among the rows whatever the filter,
  // without being counted, unless nothing older than them would be drawn.
  function filterLogs(logs, filter, problemsOnly, limit) {
    const needle = String(filter || "").trim().toLowerCase();
    const max = limit || MAX_ROWS;
    const rows = [];
    let total = 0;
    let shown = 0;
    for (let i = logs.length - 1; i >= 0; i--) {
      const e = logs[i];
      if (e.gap) {
        if (!(rows.length && rows[rows.length - 1].gap)) rows.push(e);
        continue;
      }
      if (problemsOnly && e.level === "INFO") continue;
      if (needle && !haystack(e).includes(needle)) continue;
      total++;
      if (shown < max) {
        rows.push(e);
        shown++;
      }
    }
    // A marker at the very bottom stays only when the list reaches the end of what is held.
    if (rows.length && rows[rows.length - 1].gap && total > shown) rows.pop();
    return { rows, total, shown };
  }

  function countText(shown, total) {
    if (total > shown) return t("Showing the latest {shown} of {total}", { shown: fmtNum(shown), total: fmtNum(total) });
    return t(total === 1 ? "{n} event" : "{n} events", { n: fmtNum(total) });
  }

  // The text of a marker: the bottom one says where older entries are, one between rows that
  // entries are missing there.
  function gapText(last) {
    const saved = !!(state.config && state.config.log && state.config.log.save);
    if (last) return saved ? t("Older entries are in the CSV export.") : t("Older entries are no longer kept.");
    return saved ? t("Entries are missing here: they are in the CSV export.") : t("Entries are missing here: they were no longer kept.");
  }

  function gapRow(e) {
    const tr = h("tr", { class: "gap", role: "row" }, h("td", { role: "cell", colspan: 6 }, gapText(false)));
    tr.twId = e.id;
    return tr;
  }

  function logRow(e) {
    if (e.gap) return gapRow(e);
    const a = e.attrs || {};
    const [time, title, label, details] = memo("row", e, () => [fmtTime(e.time), fmtDateTime(e.time), eventLabel(e), eventDetailParts(e)]);
    // Roles kept by hand: the table's rows are laid out as grids, which drops its implicit ones.
    const tr = h(
      "tr",
      { class: e.level, role: "row" },
      h("td", { class: "nowrap", title, role: "cell" }, time),
      h("td", { role: "cell" }, label),
      h("td", { role: "cell" }, upper(a.proto)),
      clipCell(a.user, null, { role: "cell" }),
      clipCell(a.remote, "mono addr", { role: "cell" }),
      clipCell(details, "mono", { role: "cell" }),
    );
    tr.twId = e.id;
    return tr;
  }

  function exportControl() {
    if (!state.desktop) {
      return h("a", { class: "button", href: "/api/logs.csv", download: "" }, t("Export CSV"));
    }
    const button = h("button", { type: "button" }, t("Export CSV"));
    button.addEventListener("click", async () => {
      button.disabled = true;
      state.notice = null; // a cancelled dialog leaves no notice, not even an earlier one
      try {
        const res = await api("POST", "/api/desktop/export-logs");
        if (res && res.path) state.notice = { text: t("Saved to {path}", { path: res.path }), good: true };
      } catch (err) {
        if (err instanceof SignedOut) return;
        state.notice = { text: err.message, good: false };
      }
      renderShell();
    });
    return button;
  }

  function logsView() {
    const count = h("span", { class: "muted count" });
    const logs = table([t("Time"), t("Event"), t("Protocol"), t("Account"), t("Client"), t("Details")]);
    const logTable = logs.el.firstChild;
    logTable.classList.add("logtable");
    logTable.setAttribute("role", "table");
    for (const el of logTable.querySelectorAll("tr")) el.setAttribute("role", "row");
    for (const el of logTable.querySelectorAll("th")) el.setAttribute("role", "columnheader");
    for (const el of logTable.querySelectorAll("thead, tbody")) el.setAttribute("role", "rowgroup");
    const empty = emptyNote("");
    // What the rows drawn were chosen by; while it stays the same, a poll only adds the new
    // entries on top and drops rows at the bottom, instead of rebuilding 500 rows.
    let drawn = null;

    const more = h("button", { type: "button", class: "link", hidden: true }, "");
    more.addEventListener("click", () => {
      state.logRows += MAX_ROWS;
      draw();
    });

    function draw() {
      const { rows, total, shown } = filterLogs(state.logs, state.logFilter, state.logProblemsOnly, state.logRows);
      count.textContent = countText(shown, total);
      more.hidden = shown >= total;
      more.textContent = t("Show {n} more", { n: fmtNum(Math.min(MAX_ROWS, total - shown)) });
      const key = [state.logFilter.trim().toLowerCase(), state.logProblemsOnly, state.logRows, twLang.active()].join("\u0000");
      const body = logs.tbody;
      let fresh = rows.length;
      if (drawn && drawn.key === key) {
        fresh = rows.findIndex((e) => e.id <= drawn.newest);
        if (fresh < 0) fresh = rows.length;
        // The rows below the new ones must be the ones drawn before, else draw anew.
        const next = body.rows[0];
        if (fresh < rows.length && !(next && next.twId === rows[fresh].id)) fresh = rows.length;
      }
      if (fresh === rows.length) body.replaceChildren();
      if (fresh > 0) {
        const frag = root.document.createDocumentFragment();
        for (let i = 0; i < fresh; i++) frag.appendChild(logRow(rows[i]));
        body.insertBefore(frag, body.firstChild);
      }
      while (body.rows.length > rows.length) body.lastChild.remove();
      for (const tr of body.querySelectorAll("tr.gap")) tr.firstChild.textContent = gapText(tr === body.lastChild);
      drawn = { key, newest: rows.length ? rows[0].id : 0 };
      empty.textContent = state.logs.length ? t("No event matches.") : t("Nothing has happened yet.");
      empty.hidden = rows.length > 0;
    }

    state.refresh = () => {
      if (!state.logPaused) draw();
    };

    const toolbar = h(
      "div",
      { class: "toolbar" },
      h("input", {
        type: "search",
        class: "filter",
        placeholder: t("Filter by account, address, file…"),
        "aria-label": t("Filter"),
        spellcheck: false,
        value: state.logFilter,
        oninput: (e) => {
          state.logFilter = e.target.value;
          state.logRows = MAX_ROWS;
          draw();
        },
      }),
      check(t("Problems only"), state.logProblemsOnly, (v) => {
        state.logProblemsOnly = v;
        draw();
      }),
      check(t("Pause"), state.logPaused, (v) => {
        state.logPaused = v;
        draw();
      }),
      count,
      h("span", { class: "grow" }),
      exportControl(),
    );

    return [head(t("Activity")), noticeBanner(), toolbar, h("section", { class: "panel flush" }, logs.el, empty, h("div", { class: "more-rows" }, more))];
  }

  // ---- servers ---------------------------------------------------------------------------

  function newServer() {
    const used = new Set(state.config.servers.map((s) => s.port));
    let port = 2222;
    while (used.has(port)) port++;
    state.config.servers.push({ protocol: "sftp", bind: "0.0.0.0", port });
    touch();
    state.focusNext = lastOf(".server-row");
    renderShell();
  }

  async function chooseFolder() {
    const current = state.config.root || "";
    try {
      const res = await api("POST", "/api/desktop/folder", { current });
      const path = res && res.path;
      if (!path || path === current) return;
      state.config.root = path;
      touch();
    } catch (err) {
      if (err instanceof SignedOut) return;
      state.notice = { text: err.message, good: false };
    }
    renderShell();
  }

  // `what` names the entry for a screen reader ("Remove account ann").
  function removeButton(list, item, what) {
    return h(
      "button",
      {
        type: "button",
        class: "danger",
        "aria-label": what ? t("Remove {what}", { what }) : null,
        onclick: () => {
          const i = list.indexOf(item);
          if (i >= 0) list.splice(i, 1);
          touch();
          renderShell();
        },
      },
      t("Remove"),
    );
  }

  // "Turned on" edits the optional flag "disabled": removed rather than written as false.
  function turnedOn(item) {
    return check(t("Turned on"), !item.disabled, (on) => {
      if (on) delete item.disabled;
      else item.disabled = true;
      touch();
    });
  }

  function optionalText(item, key) {
    return (v) => {
      if (v === "") delete item[key];
      else item[key] = v;
    };
  }

  const SERVER_PROTOCOL_KEYS = ["passive_ports", "public_host", "tls_mode", "cert_file", "key_file", "host_key_file"];

  function serverPanel(s) {
    const at = (key) => ({ "data-path": "servers[" + state.config.servers.indexOf(s) + "]." + key });
    const protocol = h(
      "select",
      {
        ...at("protocol"),
        value: s.protocol,
        onchange: (e) => {
          for (const k of SERVER_PROTOCOL_KEYS) delete s[k];
          s.protocol = e.target.value;
          touch();
          renderShell();
        },
      },
      h("option", { value: "ftp" }, "FTP"),
      h("option", { value: "ftps" }, "FTPS"),
      h("option", { value: "sftp" }, "SFTP"),
    );
    const port = h("input", {
      ...at("port"),
      type: "number",
      min: 1,
      max: 65535,
      value: s.port ? String(s.port) : "",
      oninput: (e) => {
        s.port = numberValue(e.target.value) || 0;
        touch();
      },
    });
    const row = grid(
      "server-row",
      field(t("Protocol"), protocol),
      textField(t("Listen on IP address"), s.bind, (v) => (s.bind = v), { placeholder: "0.0.0.0", ...at("bind") }),
      field(t("Port"), port),
      turnedOn(s),
      removeButton(state.config.servers, s, t("server {n}", { n: state.config.servers.indexOf(s) + 1 })),
    );

    const more = [];
    if (s.protocol === "ftp" || s.protocol === "ftps") {
      more.push(
        textField(t("Passive port range"), s.passive_ports, optionalText(s, "passive_ports"), { placeholder: t("e.g. 50000-50100"), ...at("passive_ports") }),
        textField(t("Public IP address"), s.public_host, optionalText(s, "public_host"), { placeholder: t("when behind a router"), ...at("public_host") }),
      );
    }
    if (s.protocol === "ftps") {
      more.push(
        field(
          t("Encryption"),
          h(
            "select",
            {
              ...at("tls_mode"),
              value: s.tls_mode || "explicit",
              onchange: (e) => {
                s.tls_mode = e.target.value;
                touch();
              },
            },
            h("option", { value: "explicit" }, t("Explicit (AUTH TLS)")),
            h("option", { value: "implicit" }, t("Implicit")),
          ),
        ),
        h("div"),
        textField(t("Certificate file"), s.cert_file, optionalText(s, "cert_file"), { placeholder: t("self-signed if empty"), ...at("cert_file") }),
        textField(t("Private key file"), s.key_file, optionalText(s, "key_file"), at("key_file")),
      );
    }
    more.push(
      field(
        t("Close idle sessions after (minutes)"),
        h("input", {
          type: "number",
          min: 0,
          max: 10080,
          ...at("idle_timeout_minutes"),
          placeholder: t("0 = never"),
          value: s.idle_timeout_minutes ? String(s.idle_timeout_minutes) : "",
          oninput: (e) => {
            const n = numberValue(e.target.value);
            if (n > 0) s.idle_timeout_minutes = n;
            else delete s.idle_timeout_minutes;
            touch();
          },
        }),
      ),
    );
    if (s.protocol === "sftp") {
      more.push(
        textField(t("Host key file"), s.host_key_file, optionalText(s, "host_key_file"), {
          ...at("host_key_file"),
          placeholder: t("created automatically if empty"),
        }),
      );
    }
    const details = h(
      "details",
      { class: "more", open: !!serverOpen.get(s), ontoggle: (e) => serverOpen.set(s, e.target.open) },
      h("summary", null, t("More settings")),
      grid("cols2", more),
    );
    return h("section", { class: "panel" }, row, details);
  }

  function serversView() {
    const cfg = state.config;
    const rootRow = grid(
      "folder-row",
      textField(t("Shared folder"), cfg.root, (v) => (cfg.root = v), { placeholder: "/path/to/folder", "data-path": "root" }),
      state.desktop ? h("button", { type: "button", onclick: chooseFolder }, t("Choose…")) : null,
    );
    return [
      head(t("Servers")),
      noticeBanner(),
      panel(null, rootRow, hint(t("The folder on this machine that accounts can reach. Nothing outside it is ever visible."))),
      cfg.servers.map(serverPanel),
      actionRow(h("button", { type: "button", onclick: newServer }, t("Add server"))),
      saveBar(),
    ];
  }

  // ---- accounts --------------------------------------------------------------------------

  // SHA-256 of a byte array (Uint8Array), for key fingerprints: synchronous and without
  // crypto.subtle, which a page served over plain http to another machine does not have.
  const SHA256_K = new Uint32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ]);

  function sha256(bytes) {
    const rotr = (x, n) => (x >>> n) | (x << (32 - n));
    const state = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    const padded = new Uint8Array(((bytes.length + 8) >> 6) * 64 + 64);
    padded.set(bytes);
    padded[bytes.length] = 0x80;
    const view = new DataView(padded.buffer);
    const bits = bytes.length * 8;
    view.setUint32(padded.length - 8, Math.floor(bits / 0x100000000));
    view.setUint32(padded.length - 4, bits >>> 0);
    const w = new Uint32Array(64);
    for (let off = 0; off < padded.length; off += 64) {
      for (let i = 0; i < 16; i++) w[i] = view.getUint32(off + 4 * i);
      for (let i = 16; i < 64; i++) {
        const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
        const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
        w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0;
      }
      let [a, b, c, d, e, f, g, k] = state;
      for (let i = 0; i < 64; i++) {
        const t1 = (k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + SHA256_K[i] + w[i]) >>> 0;
        const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
        k = g;
        g = f;
        f = e;
        e = (d + t1) >>> 0;
        d = c;
        c = b;
        b = a;
        a = (t1 + t2) >>> 0;
      }
      [a, b, c, d, e, f, g, k].forEach((v, i) => (state[i] = (state[i] + v) >>> 0));
    }
    const out = new Uint8Array(32);
    const outView = new DataView(out.buffer);
    state.forEach((v, i) => outView.setUint32(4 * i, v));
    return out;
  }

  // One line of an account's "public_keys" as OpenSSH shows it: {type ("ED25519", "ECDSA 256",
  // "RSA 3072"), fingerprint ("SHA256:…", as ssh-keygen -l prints it), comment}, or null for a
  // line that is not "type base64 comment" with a blob of that type. The server's validation
  // has the last word on what is accepted.
  function describeKey(line) {
    const m = /^\s*(\S+)\s+([A-Za-z0-9+/]+={0,2})(?:\s+(.*?))?\s*$/.exec(String(line));
    if (!m) return null;
    let bytes;
    try {
      bytes = Uint8Array.from(root.atob(m[2]), (ch) => ch.charCodeAt(0));
    } catch (e) {
      return null;
    }
    const view = new DataView(bytes.buffer);
    const fields = [];
    for (let at = 0; at + 4 <= bytes.length && fields.length < 3; ) {
      const n = view.getUint32(at);
      if (at + 4 + n > bytes.length) return null;
      fields.push(bytes.subarray(at + 4, at + 4 + n));
      at += 4 + n;
    }
    const name = fields.length ? String.fromCharCode(...fields[0]) : "";
    if (name !== m[1]) return null;
    let type = name;
    if (name === "ssh-ed25519") type = "ED25519";
    else if (/^ecdsa-sha2-nistp\d+$/.test(name)) type = "ECDSA " + name.slice(16);
    else if (name === "ssh-rsa" && fields.length === 3) {
      const n = fields[2];
      let i = 0;
      while (i < n.length && n[i] === 0) i++;
      type = "RSA " + (i < n.length ? (n.length - i - 1) * 8 + Math.floor(Math.log2(n[i])) + 1 : 0);
    }
    const digest = root.btoa(String.fromCharCode(...sha256(bytes))).replace(/=+$/, "");
    return { type, fingerprint: "SHA256:" + digest, comment: m[3] || "" };
  }

  // The account's SSH keys for SFTP: a row per key (type, fingerprint, comment, Remove) and a
  // field to paste more, one a line. What is pasted joins the account's list at once, so that
  // saving sends it and the next drawing shows it as rows.
  function publicKeysBlock(u) {
    const listed = Array.isArray(u.public_keys) ? u.public_keys.slice() : [];
    const rows = listed.map((line, i) => {
      const k = describeKey(line);
      const remove = h(
        "button",
        {
          type: "button",
          class: "danger",
          onclick: () => {
            u.public_keys = listed.filter((_, j) => j !== i);
            touch();
            renderShell();
          },
        },
        t("Remove"),
      );
      return k
        ? h("li", { class: "key-row" }, h("span", { class: "key-type" }, k.type), h("code", null, k.fingerprint), h("span", { class: "muted" }, k.comment), remove)
        : h("li", { class: "key-row bad" }, h("span", { class: "key-type" }, t("Not a key")), h("code", null, line.slice(0, 40)), h("span"), remove);
    });
    const paste = h("textarea", {
      rows: 2,
      spellcheck: false,
      autocomplete: "off",
      placeholder: "ssh-ed25519 AAAA… name@laptop",
      oninput: (e) => {
        const added = e.target.value
          .split(/\r?\n/)
          .map((s) => s.trim())
          .filter((s) => s !== "");
        u.public_keys = listed.concat(added);
        touch();
      },
    });
    return h(
      "div",
      { class: "keys" },
      h("span", { class: "muted" }, t("SSH keys for SFTP:")),
      rows.length ? h("ul", { class: "key-list" }, rows) : h("span", { class: "muted" }, " " + t("none; the password signs in.")),
      field(t("Add keys (one per line, as in a .pub file)"), paste),
    );
  }

  function accountPanel(u) {
    const at = (key) => ({ "data-path": "users[" + state.config.users.indexOf(u) + "]." + key });
    const placeholder = () => (state.savedUsers.has(u.username) ? t("unchanged") : t("required"));
    const password = h("input", {
      ...at("password"),
      type: "password",
      autocomplete: "new-password",
      spellcheck: false,
      placeholder: placeholder(),
      value: u.password || "",
      oninput: (e) => {
        u.password = e.target.value;
        touch();
      },
    });
    const row = grid(
      "account-row",
      textField(
        t("Account name"),
        u.username,
        (v) => {
          u.username = v;
          password.placeholder = placeholder();
        },
        at("username"),
      ),
      secretField(t("Password"), password),
      textField(t("Home folder"), u.home, (v) => (u.home = v), { placeholder: t("named after the account"), ...at("home") }),
      removeButton(state.config.users, u, u.username ? t("account {name}", { name: visible(u.username) }) : t("account {n}", { n: state.config.users.indexOf(u) + 1 })),
    );
    const perms = h(
      "div",
      { class: "perms" },
      h("span", { class: "muted" }, t("May:")),
      PERMS.map((p) =>
        check(t(p.label), u.permissions.includes(p.id), (on) => {
          u.permissions = u.permissions.filter((x) => x !== p.id);
          if (on) u.permissions.push(p.id);
          touch();
        }),
      ),
    );
    return h("section", { class: "panel" }, row, perms, publicKeysBlock(u));
  }

  function accountsView() {
    const cfg = state.config;
    return [
      head(t("Accounts")),
      noticeBanner(),
      h(
        "p",
        { class: "muted intro" },
        t("Each account is confined to its home folder inside the shared folder.") +
          " " +
          t("Leave the home folder empty for a personal folder named after the account, or enter a single dot to give the account the whole shared folder."),
      ),
      cfg.users.map(accountPanel),
      actionRow(
        h(
          "button",
          {
            type: "button",
            onclick: () => {
              cfg.users.push({ username: "", password: "", home: "", permissions: ["read", "list"] });
              touch();
              state.focusNext = lastOf(".account-row");
              renderShell();
            },
          },
          t("Add account"),
        ),
      ),
      saveBar(),
    ];
  }

  // ---- security --------------------------------------------------------------------------

  function securityView() {
    const sec = state.config.security;
    if (!sec.ban_escalation) sec.ban_escalation = { ban_multiplier: 1, ban_max_minutes: 0, ban_memory_hours: 0 };
    const esc = sec.ban_escalation;
    const set = (obj, key) => (v) => (obj[key] = v);
    // Limit fields of one record, as [label, key] pairs.
    const limits = (obj, ...rows) =>
      rows.map(([label, key]) => limitField(label, obj[key], set(obj, key), (obj === esc ? "security.ban_escalation." : "security.") + key));

    const blocked = table([t("Address"), t("Level"), t("Blocked"), h("span", { class: "sr-only" }, t("Actions"))]);
    const blockedEmpty = emptyNote(t("No address is blocked."));

    function refresh() {
      blockedRows(blocked.tbody, state.blocked, (now) => {
        if (now) state.blocked = now;
        refresh();
      });
      blockedEmpty.hidden = state.blocked.length > 0;
    }
    state.refresh = refresh;

    return [
      head(t("Security")),
      noticeBanner(),
      h("p", { class: "muted intro" }, t("These rules apply to the file servers, on every protocol together. They do not apply to this page.")),
      panel(
        t("Sign-in protection"),
        grid(
          "cols2",
          limits(sec, [t("Wrong passwords before an address is blocked"), "max_login_failures"], [t("Blocked for (minutes)"), "ban_minutes"]),
        ),
        hint(t("Wrong passwords count for 10 minutes, whichever account or server they were sent to.")),
        grid(
          "cols3",
          multiplierField(
            t("Repeat ban lasts this many times longer (1 = same length)"),
            esc.ban_multiplier,
            set(esc, "ban_multiplier"),
            "security.ban_escalation.ban_multiplier",
          ),
          limits(esc, [t("Longest ban (minutes)"), "ban_max_minutes"], [t("Remember a ban for (hours)"), "ban_memory_hours"]),
        ),
        hint(t("An address banned again within that time gets the next level: the ban length times the multiplier, up to the longest ban.")),
      ),
      flushPanel(t("Blocked addresses"), blocked.el, blockedEmpty),
      panel(
        t("Addresses"),
        grid(
          "cols2 top",
          listField(t("Only these may connect"), sec.allow, set(sec, "allow"), t("everyone"), "security.allow"),
          listField(t("Never let these connect"), sec.deny, set(sec, "deny"), t("nobody"), "security.deny"),
        ),
        hint(t("One per line: an IP address, or a network such as 192.168.1.0/24.")),
      ),
      panel(
        t("Limits"),
        grid(
          "cols3",
          limits(
            sec,
            [t("Connections at once"), "max_connections"],
            [t("Connections at once per address"), "max_connections_per_ip"],
            [t("Largest upload (MB)"), "max_upload_mb"],
          ),
        ),
      ),
      saveBar(),
    ];
  }

  // ---- settings --------------------------------------------------------------------------

  function splitEvents(v) {
    return v
      .split(",")
      .map((s) => s.trim())
      .filter((s) => s !== "");
  }

  function webhookRow(hook) {
    const at = (key) => ({ "data-path": "hooks[" + state.config.hooks.indexOf(hook) + "]." + key });
    const secret = h("input", {
      type: "password",
      autocomplete: "new-password",
      spellcheck: false,
      placeholder: hook.has_secret ? t("unchanged") : t("none"),
      value: hook.secret || "",
      oninput: (e) => {
        hook.secret = e.target.value;
        touch();
        noteDrop();
      },
    });
    // Said as soon as the address changes: the saved secret does not follow it.
    const dropNote = h("p", { class: "hint drop-note", "aria-live": "polite" });
    function noteDrop() {
      const drops = !!hook.has_secret && !hook.secret && savedHookUrl.has(hook) && hook.url !== savedHookUrl.get(hook);
      dropNote.textContent = drops ? t("A new URL drops the saved secret. Enter it again to keep the calls signed.") : "";
      secret.placeholder = hook.has_secret && !drops ? t("unchanged") : t("none");
    }
    noteDrop();
    const clear = hook.has_secret
      ? h(
          "button",
          {
            type: "button",
            class: "link below",
            onclick: () => {
              hook.has_secret = false;
              delete hook.secret;
              touch();
              const i = state.config.hooks.indexOf(hook);
              state.focusNext = (el) => el.querySelectorAll(".hook-row input[type=password]")[i];
              renderShell();
            },
          },
          t("Clear secret"),
        )
      : null;
    return grid(
      "hook-row",
      h(
        "div",
        { class: "url" },
        textField(
          t("URL"),
          hook.url,
          (v) => {
            hook.url = v;
            noteDrop();
          },
          { placeholder: "https://example.com/hooks/quillmere", ...at("url") },
        ),
        dropNote,
      ),
      textField(t("Events"), (hook.events || []).join(", "), (v) => (hook.events = splitEvents(v)), { placeholder: t("all events"), ...at("events") }),
      h("div", { class: "secret" }, secretField(t("Secret"), secret, true), clear),
      turnedOn(hook),
      removeButton(state.config.hooks, hook, t("webhook {n}", { n: state.config.hooks.indexOf(hook) + 1 })),
    );
  }

  function commandRow(cmd) {
    const at = (key) => ({ "data-path": "commands[" + state.config.commands.indexOf(cmd) + "]." + key });
    const timeout = h("input", {
      type: "number",
      min: 1,
      max: 300,
      step: 1,
      ...at("timeout_seconds"),
      placeholder: "30",
      value: cmd.timeout_seconds ? String(cmd.timeout_seconds) : "",
      oninput: (e) => {
        const n = Math.min(300, Math.max(0, numberValue(e.target.value) || 0));
        if (n) cmd.timeout_seconds = n;
        else delete cmd.timeout_seconds;
        touch();
      },
    });
    const args = h("textarea", {
      rows: 3,
      spellcheck: false,
      ...at("args"),
      placeholder: "{path}",
      value: (cmd.args || []).join("\n"),
      oninput: (e) => {
        // Split at line breaks only, nothing trimmed or dropped: an argument with spaces stays one.
        const v = e.target.value;
        cmd.args = v === "" ? [] : v.split("\n");
        touch();
      },
    });
    return grid(
      "command-row",
      textField(t("Name"), cmd.name, (v) => (cmd.name = v), { placeholder: t("virus scan"), ...at("name") }),
      textField(t("Events"), (cmd.events || []).join(", "), (v) => (cmd.events = splitEvents(v)), {
        placeholder: "upload, login_failed",
        ...at("events"),
      }),
      textField(t("Program (full path)"), cmd.path, (v) => (cmd.path = v), { placeholder: "/usr/local/bin/scan", ...at("path") }),
      field(t("Timeout (seconds, max 300)"), timeout),
      field(t("Arguments (one per line; {path} {user} {ip} {event} {protocol} {size} {target} {reason} {error})"), args, "wide"),
      h(
        "div",
        { class: "wide checks" },
        check(t("Also send the event as JSON on stdin"), cmd.stdin, (on) => {
          if (on) cmd.stdin = true;
          else delete cmd.stdin;
          touch();
        }),
        turnedOn(cmd),
        h("span", { class: "grow" }),
        removeButton(state.config.commands, cmd, t("command {n}", { n: state.config.commands.indexOf(cmd) + 1 })),
      ),
    );
  }

  function tokenCopyButton(token) {
    const button = h("button", { type: "button", class: "copy" }, t("Copy"));
    button.addEventListener("click", () => copyText(token, button));
    return button;
  }

  function tokensPanel() {
    const el = h("section", { class: "panel tokens" });

    async function revoke(tok) {
      if (!root.confirm(t('Revoke the token "{label}"? Scripts that use it stop working at once.', { label: visible(tok.label) }))) return;
      try {
        const res = await api("DELETE", "/api/tokens/" + encodeURIComponent(tok.id));
        tokenState.list = (res && res.tokens) || [];
        tokenState.error = "";
      } catch (err) {
        if (err instanceof SignedOut) return;
        tokenState.error = err.message;
      }
      draw();
    }

    async function create(button) {
      button.disabled = true;
      try {
        const res = await api("POST", "/api/tokens", { label: tokenState.label, scope: tokenState.scope });
        tokenState.created = res.token;
        tokenState.label = "";
        tokenState.error = "";
        const list = await api("GET", "/api/tokens");
        tokenState.list = (list && list.tokens) || [];
      } catch (err) {
        if (err instanceof SignedOut) return;
        tokenState.error = err.message;
      }
      draw();
    }

    function list() {
      if (tokenState.list === null) return h("p", { class: "empty" }, t("Loading…"));
      if (!tokenState.list.length) return h("p", { class: "empty" }, t("No tokens yet."));
      const tb = table([t("Label"), t("Access"), t("Created"), t("Last used"), h("span", { class: "sr-only" }, t("Actions"))], [4]);
      for (const tok of tokenState.list) {
        tb.tbody.appendChild(
          h(
            "tr",
            null,
            clipCell(tok.label),
            h("td", null, tok.scope === "full" ? t("Full access") : t("Read only")),
            h("td", { class: "muted nowrap" }, fmtDateTime(tok.created)),
            h("td", { class: "muted nowrap" }, tok.last_used ? fmtDateTime(tok.last_used) : t("never")),
            h(
              "td",
              { class: "num" },
              h(
                "button",
                { type: "button", class: "danger", "aria-label": t("Revoke {label}", { label: visible(tok.label) }), onclick: () => revoke(tok) },
                t("Revoke"),
              ),
            ),
          ),
        );
      }
      return tb.el;
    }

    function draw() {
      const createButton = h("button", { type: "button", class: "primary" }, t("Create token"));
      createButton.addEventListener("click", () => create(createButton));
      el.replaceChildren();
      append(el, [
        h("h2", null, t("API tokens")),
        tokenState.created
          ? h(
              "div",
              { class: "banner note" },
              h("div", null, t("Copy this token now. It is not shown again.")),
              h("div", { class: "mono token" }, tokenState.created),
              tokenCopyButton(tokenState.created),
              h(
                "button",
                {
                  type: "button",
                  class: "link",
                  onclick: () => {
                    tokenState.created = null;
                    draw();
                  },
                },
                t("I have copied it"),
              ),
            )
          : null,
        tokenState.error ? banner("", tokenState.error) : null,
        h("div", { class: "flush-inner" }, list()),
        grid(
          "cols2",
          textField(t("Label"), tokenState.label, (v) => (tokenState.label = v), {
            maxLength: 64,
            placeholder: t("e.g. nightly backup"),
            // The label is not part of the draft: typing it must not mark the draft dirty.
            oninput: (e) => {
              tokenState.label = e.target.value;
            },
          }),
          field(
            t("Access"),
            h(
              "select",
              { value: tokenState.scope, onchange: (e) => (tokenState.scope = e.target.value) },
              h("option", { value: "read" }, t("Read only (GET requests)")),
              h("option", { value: "full" }, t("Full access")),
            ),
          ),
        ),
        actionRow(createButton),
        hint(
          t(
            "A script sends the token in the Authorization header, as the word Bearer, a space and the token, to the /api endpoints. A token cannot manage tokens. Only a hash of it is stored.",
          ),
        ),
      ]);
    }

    draw();
    api("GET", "/api/tokens")
      .then((res) => {
        tokenState.list = (res && res.tokens) || [];
        draw();
      })
      .catch(() => {});
    return el;
  }

  function settingsView() {
    const cfg = state.config;
    const log = cfg.log;
    const languages = twLang.languages();
    const language = panel(
      null,
      field(
        t("Language"),
        h(
          "select",
          {
            value: twLang.choice(),
            onchange: (e) => {
              twLang.set(e.target.value);
              renderShell();
            },
          },
          h("option", { value: "auto" }, t("Automatic")),
          languages.map((l) => h("option", { value: l.code, lang: l.code }, l.name)),
        ),
      ),
      hint(t("Automatic follows the language of the browser. The choice is kept in this browser only.")),
      themeField(),
      hint(t("Automatic follows the light or dark setting of the system. The choice is kept in this browser only.")),
    );
    const n = fmtNum(MAX_LOGS);
    const activity = panel(
      t("Activity log"),
      check(t("Keep the activity log on disk"), log.save, (on) => {
        log.save = on;
        touch();
        renderShell();
      }),
      hint(
        log.save
          ? t("Events are still there after a restart. The Activity page shows the latest {n}; Export CSV writes all that is kept.", { n })
          : t("Only the latest {n} events are kept, and they are lost when the program stops. What is already on disk stays there.", { n }),
      ),
      grid(
        "cols2",
        limitField(t("Keep events for (days)"), log.retention_days, (v) => (log.retention_days = v), "log.retention_days"),
        limitField(t("Keep at most (MB)"), log.max_mb, (v) => (log.max_mb = v), "log.max_mb"),
      ),
      hint(t("Older events are removed a day at a time, so a little more than the limits may be kept.")),
    );
    for (const input of activity.querySelectorAll("input[type=number]")) input.disabled = !log.save;

    const webhooks = panel(
      t("Webhooks"),
      cfg.hooks.map(webhookRow),
      actionRow(
        h(
          "button",
          {
            type: "button",
            onclick: () => {
              cfg.hooks.push({ url: "" });
              touch();
              state.focusNext = lastOf(".hook-row");
              renderShell();
            },
          },
          t("Add webhook"),
        ),
      ),
      hint(t("Each event is sent as a JSON POST. When a secret is set, the request is signed in the X-Tarnwick-Signature header.")),
    );

    const commands = panel(
      t("Event commands"),
      h(
        "div",
        { class: "banner note warn-note" },
        t(
          "Warning: a command runs with the same operating system privileges as this server, whatever the event. Use only programs you trust, give the full path, and never run anything that acts on a file name or user name without checking it: names such as sign-in attempts are chosen by whoever connects.",
        ),
      ),
      cfg.commands.map(commandRow),
      actionRow(
        h(
          "button",
          {
            type: "button",
            onclick: () => {
              cfg.commands.push({ name: "", events: [], path: "", args: [] });
              touch();
              state.focusNext = lastOf(".command-row");
              renderShell();
            },
          },
          t("Add command"),
        ),
      ),
      hint(
        t(
          "The program is started directly, never through a shell. Event data reaches it in TARNWICK_* environment variables; an argument that is exactly a placeholder such as {path} is replaced by the value and stays one argument. Runs are queued, so a slow command never delays transfers, and each result is written to the Activity page.",
        ),
      ),
    );

    return [head(t("Settings")), noticeBanner(), language, state.desktop ? startupPanel() : null, activity, webhooks, commands, tokensPanel(), saveBar()];
  }

  // The desktop's own settings, kept outside the configuration: each change is made at once and
  // the box then shows what the system holds, read back.
  function startupPanel() {
    const alert = banner("", "");
    const el = panel(
      t("This computer"),
      alert,
      desktopSwitch("/api/desktop/autostart", "enabled", t("Start Quillmere when I log in"), alert),
      hint(t("The window stays hidden at login; the servers start and the icon shows in the panel as usual.")),
      desktopSwitch("/api/desktop/notifications", "logins", t("Notify me of each sign-in"), alert),
      hint(t("Failed starts, failing servers and blocked addresses are always notified, at most once a minute each.")),
    );
    el.classList.add("startup");
    return el;
  }

  // One switch of the desktop: {key: bool} read with GET and changed with PUT on `path`.
  function desktopSwitch(path, key, label, alert) {
    const box = h("input", { type: "checkbox", disabled: true, "data-switch": key });
    function show(res) {
      box.checked = !!(res && res[key]);
      box.disabled = false;
    }
    box.addEventListener("change", async () => {
      const want = box.checked;
      box.disabled = true;
      showBanner(alert, "");
      try {
        show(await api("PUT", path, { [key]: want }));
      } catch (err) {
        showBanner(alert, err.message);
        api("GET", path).then(show, () => (box.disabled = false));
      }
    });
    api("GET", path).then(show, (err) => showBanner(alert, err.message));
    return h("label", { class: "check" }, box, " ", label);
  }

  // Opens a view from outside the page (a desktop notification's click).
  function showView(id) {
    if (!VIEW_BUILDERS[id] || !state.config) return;
    state.view = id;
    state.notice = null;
    renderShell();
  }

  // ---- start-up --------------------------------------------------------------------------

  async function start() {
    state.view = viewOfHash(root.location.hash) || "overview";
    root.addEventListener("hashchange", () => {
      if (!loginShown && state.config) showView(viewOfHash(root.location.hash) || "overview");
    });
    root.document.addEventListener("visibilitychange", () => {
      if (!root.document.hidden && state.timer) tick();
    });
    root.addEventListener("beforeunload", (e) => {
      if (state.dirty) {
        e.preventDefault();
        e.returnValue = "";
      }
    });
    try {
      const info = await api("GET", "/api/app");
      state.desktop = !!(info && info.desktop);
      state.status = await api("GET", "/api/status");
      await enter();
    } catch (err) {
      if (!(err instanceof SignedOut)) showLogin(err.message);
    }
  }

  const exported = {
    POLL_MS,
    MAX_LOGS,
    MAX_ROWS,
    DASH_MS,
    VIEWS,
    EVENTS,
    PERMS,
    state,
    fmtBytes,
    fmtNum,
    fmtTime,
    fmtDateTime,
    eventLabel,
    eventDetails,
    eventDetailParts,
    visible,
    viewOfHash,
    hashOfView,
    messagePath,
    refusalProblems,
    fieldName,
    filterLogs,
    countText,
    keepLogs,
    transferText,
    readTheme,
    failedServer,
    writeTheme,
    TRAFFIC_MS,
    trafficPoint,
    keepTraffic,
    roundUp,
    chartPath,
    trafficSummary,
    sha256,
    describeKey,
    connectURL,
    fingerprintText,
    renderShell,
    showView,
    tick,
  };

  if (typeof module !== "undefined" && module.exports) module.exports = exported;

  if (root.document && root.document.getElementById) {
    root.twApp = exported; // for the benchmark and the page tests
    applyTheme(readTheme(pageStorage()));
    if (root.document.readyState === "loading") root.document.addEventListener("DOMContentLoaded", start);
    else start();
  }
})(typeof globalThis !== "undefined" ? globalThis : this);

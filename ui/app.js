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
  const DASH_MS = 2000;

  const VIEWS = [
    { id: "overview", label: N_("Overview") },
    { id: "dashboard", label: N_("Dashboard") },
    { id: "servers", label: N_("Servers") },
    { id: "accounts", label: N_("Accounts") },
    { id: "security", label: N_("Security") },
    { id: "logs", label: N_("Activity") },
    { id: "settings", label: N_("Settings") },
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
    dirty: false,
    notice: null,
    blocked: [],
    logs: [],
    lastLogId: 0,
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

  // API tokens live outside the draft, for the whole visit of the page.
  const tokenState = { list: null, label: "", scope: "read", created: null, error: "" };

  // "More settings" open per server entry of the current draft; a new draft starts closed.
  let serverOpen = new WeakMap();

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
      const err = data && typeof data.error === "string" && data.error ? tServer(data.error) : "";
      throw new Error(err || res.statusText || t("Request failed"));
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

  function eventDetails(entry) {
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
    return parts.join(" · ");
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

  function timeCell(rfc) {
    return h("td", { class: "nowrap", title: fmtDateTime(rfc) }, fmtTime(rfc));
  }

  function pill(msg, kind, title) {
    return h("span", { class: "pill" + (kind ? " " + kind : ""), title: title || null }, msg);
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
      h("div", { class: "brand" }, "Quillmere"),
      h("p", { class: "muted" }, t("Sign in with the administrator password.")),
      alert,
      field(t("Password"), pw),
      button,
    );
    app().replaceChildren(h("div", { class: "login-page" }, form));
    pw.focus();
  }

  async function enter() {
    adoptConfig(await api("GET", "/api/config"));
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

  function renderShell() {
    loginShown = false;
    stopDashboard();
    state.refresh = null;
    const nav = VIEWS.map((v) =>
      h(
        "button",
        {
          type: "button",
          class: "nav" + (v.id === state.view ? " current" : ""),
          "aria-current": v.id === state.view ? "page" : null,
          onclick: () => {
            state.view = v.id;
            state.notice = null;
            renderShell();
          },
        },
        t(v.label),
      ),
    );
    const view = (VIEW_BUILDERS[state.view] || VIEW_BUILDERS.overview)();
    const side = h(
      "aside",
      { class: "side" },
      h("div", { class: "brand" }, "Quillmere"),
      h("nav", null, nav),
      h("div", { class: "spacer" }),
      state.status ? h("div", { class: "version" }, t("Version {version}", { version: state.status.version })) : null,
      state.desktop ? null : h("button", { type: "button", class: "signout", onclick: signOut }, t("Sign out")),
    );
    app().replaceChildren(h("div", { class: "shell" }, side, h("main", { class: "main" }, view)));
    if (state.refresh) state.refresh();
  }

  function startPolling() {
    stopPolling();
    state.timer = root.setInterval(tick, POLL_MS);
  }

  function stopPolling() {
    if (state.timer) root.clearInterval(state.timer);
    state.timer = null;
  }

  // Appends newly arrived entries, keeping the newest MAX_LOGS.
  function keepLogs(entries) {
    if (!entries || !entries.length) return;
    for (const e of entries) state.logs.push(e);
    state.lastLogId = entries[entries.length - 1].id;
    if (state.logs.length > MAX_LOGS) state.logs.splice(0, state.logs.length - MAX_LOGS);
  }

  async function tick() {
    if (state.ticking || root.document.hidden) return;
    state.ticking = true;
    try {
      const [status, logs, blocked] = await Promise.all([
        api("GET", "/api/status"),
        api("GET", "/api/logs?after=" + encodeURIComponent(state.lastLogId)),
        api("GET", "/api/blocked"),
      ]);
      state.status = status;
      state.blocked = (blocked && blocked.blocked) || [];
      keepLogs(logs && logs.entries);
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
    const n = state.notice;
    const el = banner(n && n.good ? "good" : "", n ? n.text : "");
    el.classList.add("notice-banner");
    return el;
  }

  function saveBar() {
    const button = h("button", { type: "button", class: "primary" }, t("Save and apply"));
    button.addEventListener("click", async () => {
      button.disabled = true;
      try {
        const res = await api("PUT", "/api/config", state.config);
        adoptConfig(res.config);
        state.status = res.status;
        if (res.status && res.status.error) {
          state.notice = { text: t("Saved, but the servers could not start: {error}", { error: tServer(res.status.error) }), good: false };
        } else {
          state.notice = {
            text: res.status && res.status.running ? t("Saved. The servers restarted with the new settings.") : t("Saved."),
            good: true,
          };
        }
      } catch (err) {
        if (err instanceof SignedOut) return;
        state.notice = { text: err.message, good: false };
      }
      renderShell();
    });
    return actionRow(button, h("span", { class: "muted dirty-mark" }, state.dirty ? t("Unsaved changes") : ""));
  }

  function numberValue(v) {
    const n = Math.trunc(Number(v));
    return isNaN(n) ? null : n;
  }

  function listField(label, list, onchange, placeholder) {
    const area = h(
      "textarea",
      {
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
  function wholeNumberField(label, least, shown, placeholder, onchange) {
    return field(
      label,
      h("input", {
        type: "number",
        min: least,
        step: 1,
        placeholder,
        value: shown,
        oninput: (e) => {
          onchange(Math.max(least, numberValue(e.target.value) || least));
          touch();
        },
      }),
    );
  }

  function limitField(label, value, onchange) {
    return wholeNumberField(label, 0, value ? String(value) : "", t("no limit"), onchange);
  }

  function multiplierField(label, value, onchange) {
    return wholeNumberField(label, 1, String(value || 1), null, onchange);
  }

  // ---- overview --------------------------------------------------------------------------

  function overviewView() {
    const errorBanner = banner("", "");
    const noAccounts = h(
      "div",
      { class: "banner note" },
      t("There are no accounts yet, so nobody can connect."),
      " ",
      h(
        "button",
        {
          type: "button",
          class: "link",
          onclick: () => {
            state.view = "accounts";
            state.notice = null;
            renderShell();
          },
        },
        t("Add an account"),
      ),
    );
    noAccounts.hidden = state.savedUsers.size > 0;

    const dot = h("span", { class: "dot" });
    const label = h("strong", { class: "state-label" });
    const since = h("span", { class: "muted" });
    const toggle = h("button", { type: "button" });
    toggle.addEventListener("click", async () => {
      toggle.disabled = true;
      try {
        state.status = await api("POST", state.status && state.status.running ? "/api/stop" : "/api/start");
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
      showBanner(errorBanner, st.error ? tServer(st.error) : "");
      dot.className = "dot" + (st.running ? " ok" : st.error ? " bad" : "");
      label.textContent = st.running ? t("Running") : t("Stopped");
      since.textContent = st.running && st.since ? t("since {time}", { time: fmtDateTime(st.since) }) : "";
      toggle.textContent = st.running ? t("Stop servers") : t("Start servers");
      toggle.className = st.running ? "" : "primary";
      setRows(servers.tbody, st.servers || [], (s) =>
        h(
          "tr",
          null,
          h("td", null, upper(s.protocol)),
          h("td", { class: "mono" }, text(s.address)),
          h(
            "td",
            null,
            s.running ? pill(t("Listening"), "ok") : s.disabled ? pill(t("Turned off")) : pill(t("Stopped")),
          ),
          h("td", { class: "num" }, s.running ? fmtNum(s.sessions || 0) : "–"),
        ),
      );
      const last = [];
      for (let i = state.logs.length - 1; i >= 0 && last.length < 8; i--) {
        const e = state.logs[i];
        if (e.event !== "connect" && e.event !== "disconnect") last.push(e);
      }
      setRows(recent.tbody, last, (e) =>
        h(
          "tr",
          { class: e.level },
          timeCell(e.time),
          h("td", null, eventLabel(e)),
          h("td", null, upper((e.attrs || {}).proto)),
          h("td", null, text((e.attrs || {}).user)),
          h("td", { class: "wrap mono" }, eventDetails(e)),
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

  function dashboardView() {
    const errorBanner = banner("", "");
    const cConn = card(t("Connected now"));
    const cUp = card(t("Uploads"));
    const cDown = card(t("Downloads"));
    const cData = card(t("Data moved"));
    const cErr = card(t("Errors"));

    const sessions = table([t("Account"), t("Protocol"), t("Client"), t("Since"), t("Transferred"), ""], [5]);
    const sessionsEmpty = emptyNote(t("Nobody is connected."));
    const files = table([t("Time"), t("Event"), t("Account"), t("File"), t("Size")], [4]);
    const filesEmpty = emptyNote(t("No file activity yet."));
    const blocked = table([t("Address"), t("Level"), t("Blocked")]);
    const blockedEmpty = emptyNote(t("No address is blocked."));
    const hooks = table([t("Time"), t("Event"), t("Host"), t("Result")]);
    const hooksEmpty = emptyNote(t("No webhook has been called yet."));

    let sessionKey = null;
    const transferCells = new Map();

    async function disconnect(s, button) {
      const question = s.user
        ? t("Disconnect {user} ({address})? A transfer in progress is cut off.", { user: s.user, address: s.remote })
        : t("Disconnect a client that has not signed in ({address})? A transfer in progress is cut off.", { address: s.remote });
      if (!root.confirm(question)) return;
      button.disabled = true;
      button.textContent = t("Disconnecting…");
      try {
        await api("POST", "/api/sessions/" + encodeURIComponent(s.id) + "/disconnect");
      } catch (err) {
        if (err instanceof SignedOut) return;
        button.disabled = false;
        button.textContent = t("Disconnect");
        showBanner(errorBanner, err.message);
      }
    }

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

      const key = JSON.stringify(list.map((s) => [s.id, s.user]));
      if (key !== sessionKey) {
        sessionKey = key;
        transferCells.clear();
        const frag = root.document.createDocumentFragment();
        for (const s of list) {
          const cell = h("td", { class: "nowrap" });
          transferCells.set(s.id, cell);
          const button = h("button", { type: "button", class: "danger" }, t("Disconnect"));
          button.addEventListener("click", () => disconnect(s, button));
          frag.appendChild(
            h(
              "tr",
              null,
              h("td", null, s.user ? s.user : h("span", { class: "muted" }, t("signing in…"))),
              h("td", null, upper(s.protocol)),
              h("td", { class: "mono nowrap" }, text(s.remote)),
              timeCell(s.since),
              cell,
              h("td", { class: "num" }, button),
            ),
          );
        }
        sessions.tbody.replaceChildren(frag);
      }
      for (const s of list) {
        const cell = transferCells.get(s.id);
        if (cell) cell.textContent = transferText(s);
      }
      sessionsEmpty.hidden = list.length > 0;

      const fileList = d.files || [];
      setRows(files.tbody, fileList, (f) =>
        h(
          "tr",
          null,
          timeCell(f.time),
          h("td", null, EVENTS[f.event] ? t(EVENTS[f.event]) : text(f.event)),
          h("td", null, text(f.user)),
          h("td", { class: "wrap mono" }, text(f.path) + (f.target ? " → " + f.target : "")),
          h("td", { class: "num nowrap" }, f.event === "upload" || f.event === "download" ? fmtBytes(f.bytes || 0) : ""),
        ),
      );
      filesEmpty.hidden = fileList.length > 0;

      const blockList = d.blocked || [];
      setRows(blocked.tbody, blockList, (b) =>
        h(
          "tr",
          null,
          h("td", { class: "mono" }, text(b.address)),
          h("td", null, t("level {n}", { n: b.level || 1 })),
          h("td", null, t("until {time}", { time: fmtTime(b.until) })),
        ),
      );
      blockedEmpty.hidden = blockList.length > 0;

      const hookList = d.webhooks || [];
      setRows(hooks.tbody, hookList, (r) => {
        let p;
        const attempts = r.attempts > 1 ? t("{n} attempts", { n: r.attempts }) : "";
        if (r.ok) {
          p = pill(r.status ? t("Delivered ({status})", { status: r.status }) : t("Delivered"), "ok", attempts);
        } else {
          const error = r.error ? tServer(r.error) : "";
          const reason = r.status ? "HTTP " + r.status : error || t("no answer");
          p = pill(t("Failed: {reason}", { reason }), "bad", [attempts, error].filter(Boolean).join("\n"));
        }
        return h("tr", null, timeCell(r.time), h("td", null, text(r.event)), h("td", { class: "mono" }, text(r.host)), h("td", null, p));
      });
      hooksEmpty.hidden = hookList.length > 0;
    }

    const gen = dash.gen;
    async function poll() {
      if (gen !== dash.gen) return;
      if (!root.document.hidden) {
        try {
          const d = await api("GET", "/api/dashboard");
          if (gen !== dash.gen) return;
          draw(d || {});
          showBanner(errorBanner, "");
        } catch (err) {
          if (err instanceof SignedOut) return;
          if (gen === dash.gen) showBanner(errorBanner, err.message);
        }
      }
      if (gen === dash.gen) dash.timer = root.setTimeout(poll, DASH_MS);
    }
    poll();

    return [
      head(t("Dashboard")),
      errorBanner,
      h("div", { class: "cards" }, cConn.el, cUp.el, cDown.el, cData.el, cErr.el),
      flushPanel(t("Connected people"), sessions.el, sessionsEmpty),
      flushPanel(t("Recent file activity"), files.el, filesEmpty),
      flushPanel(t("Blocked addresses"), blocked.el, blockedEmpty),
      hint(t("To unblock an address, go to Security.")),
      flushPanel(t("Recent webhook calls"), hooks.el, hooksEmpty),
    ];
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

  // The entries to draw, newest first, at most MAX_ROWS, and how many passed the filter.
  function filterLogs(logs, filter, problemsOnly) {
    const needle = String(filter || "").trim().toLowerCase();
    const rows = [];
    let total = 0;
    for (let i = logs.length - 1; i >= 0; i--) {
      const e = logs[i];
      if (problemsOnly && e.level === "INFO") continue;
      if (needle && !haystack(e).includes(needle)) continue;
      total++;
      if (rows.length < MAX_ROWS) rows.push(e);
    }
    return { rows, total };
  }

  function countText(shown, total) {
    if (total > shown) return t("Showing the latest {shown} of {total}", { shown: fmtNum(shown), total: fmtNum(total) });
    return t(total === 1 ? "{n} event" : "{n} events", { n: fmtNum(total) });
  }

  function logRow(e) {
    const a = e.attrs || {};
    const [time, title, label, details] = memo("row", e, () => [fmtTime(e.time), fmtDateTime(e.time), eventLabel(e), eventDetails(e)]);
    // Roles kept by hand: the table's rows are laid out as grids, which drops its implicit ones.
    const tr = h(
      "tr",
      { class: e.level, role: "row" },
      h("td", { class: "nowrap", title, role: "cell" }, time),
      h("td", { role: "cell" }, label),
      h("td", { role: "cell" }, upper(a.proto)),
      h("td", { role: "cell" }, text(a.user)),
      h("td", { class: "mono nowrap", role: "cell" }, text(a.remote)),
      h("td", { class: "wrap mono", role: "cell" }, details),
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

    function draw() {
      const { rows, total } = filterLogs(state.logs, state.logFilter, state.logProblemsOnly);
      count.textContent = countText(rows.length, total);
      const key = [state.logFilter.trim().toLowerCase(), state.logProblemsOnly, twLang.active()].join("\u0000");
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

    return [head(t("Activity")), noticeBanner(), toolbar, h("section", { class: "panel flush" }, logs.el, empty)];
  }

  // ---- servers ---------------------------------------------------------------------------

  function newServer() {
    const used = new Set(state.config.servers.map((s) => s.port));
    let port = 2222;
    while (used.has(port)) port++;
    state.config.servers.push({ protocol: "sftp", bind: "0.0.0.0", port });
    touch();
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

  function removeButton(list, item) {
    return h(
      "button",
      {
        type: "button",
        class: "danger",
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
    const protocol = h(
      "select",
      {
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
      textField(t("Listen on IP address"), s.bind, (v) => (s.bind = v), { placeholder: "0.0.0.0" }),
      field(t("Port"), port),
      turnedOn(s),
      removeButton(state.config.servers, s),
    );

    const more = [];
    if (s.protocol === "ftp" || s.protocol === "ftps") {
      more.push(
        textField(t("Passive port range"), s.passive_ports, optionalText(s, "passive_ports"), { placeholder: t("e.g. 50000-50100") }),
        textField(t("Public IP address"), s.public_host, optionalText(s, "public_host"), { placeholder: t("when behind a router") }),
      );
    }
    if (s.protocol === "ftps") {
      more.push(
        field(
          t("Encryption"),
          h(
            "select",
            {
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
        textField(t("Certificate file"), s.cert_file, optionalText(s, "cert_file"), { placeholder: t("self-signed if empty") }),
        textField(t("Private key file"), s.key_file, optionalText(s, "key_file")),
      );
    }
    more.push(
      field(
        t("Close idle sessions after (minutes)"),
        h("input", {
          type: "number",
          min: 0,
          max: 10080,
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
      textField(t("Shared folder"), cfg.root, (v) => (cfg.root = v), { placeholder: "/path/to/folder" }),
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

  function accountPanel(u) {
    const placeholder = () => (state.savedUsers.has(u.username) ? t("unchanged") : t("required"));
    const password = h("input", {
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
      textField(t("Account name"), u.username, (v) => {
        u.username = v;
        password.placeholder = placeholder();
      }),
      field(t("Password"), password),
      textField(t("Home folder"), u.home, (v) => (u.home = v), { placeholder: t("named after the account") }),
      removeButton(state.config.users, u),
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
    return h("section", { class: "panel" }, row, perms);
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
    const limits = (obj, ...rows) => rows.map(([label, key]) => limitField(label, obj[key], set(obj, key)));

    const blocked = table(null);
    const blockedEmpty = emptyNote(t("No address is blocked."));

    function unblockButton(address) {
      const button = h("button", { type: "button" }, t("Unblock"));
      button.addEventListener("click", async () => {
        button.disabled = true;
        try {
          const res = await api("POST", "/api/unblock", { address });
          if (res && Array.isArray(res.blocked)) state.blocked = res.blocked;
        } catch (e) {
          // The list stays as it was; the next poll brings the current one.
        }
        refresh();
      });
      return button;
    }

    function refresh() {
      setRows(blocked.tbody, state.blocked, (b) =>
        h(
          "tr",
          null,
          h("td", { class: "mono" }, text(b.address)),
          h("td", null, t("level {n}", { n: b.level || 1 })),
          h("td", null, t("until {time}", { time: fmtTime(b.until) })),
          h("td", { class: "num" }, unblockButton(b.address)),
        ),
      );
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
          multiplierField(t("Repeat ban lasts this many times longer (1 = same length)"), esc.ban_multiplier, set(esc, "ban_multiplier")),
          limits(esc, [t("Longest ban (minutes)"), "ban_max_minutes"], [t("Remember a ban for (hours)"), "ban_memory_hours"]),
        ),
        hint(t("An address banned again within that time gets the next level: the ban length times the multiplier, up to the longest ban.")),
      ),
      flushPanel(t("Blocked addresses"), blocked.el, blockedEmpty),
      panel(
        t("Addresses"),
        grid(
          "cols2 top",
          listField(t("Only these may connect"), sec.allow, set(sec, "allow"), t("everyone")),
          listField(t("Never let these connect"), sec.deny, set(sec, "deny"), t("nobody")),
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
    const secret = h("input", {
      type: "password",
      autocomplete: "new-password",
      spellcheck: false,
      placeholder: hook.has_secret ? t("unchanged") : t("none"),
      value: hook.secret || "",
      oninput: (e) => {
        hook.secret = e.target.value;
        touch();
      },
    });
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
              renderShell();
            },
          },
          t("Clear secret"),
        )
      : null;
    return grid(
      "hook-row",
      textField(t("URL"), hook.url, (v) => (hook.url = v), { placeholder: "https://example.com/hooks/quillmere" }),
      textField(t("Events"), (hook.events || []).join(", "), (v) => (hook.events = splitEvents(v)), { placeholder: t("all events") }),
      h("div", { class: "secret" }, field(t("Secret"), secret), clear),
      turnedOn(hook),
      removeButton(state.config.hooks, hook),
    );
  }

  function commandRow(cmd) {
    const timeout = h("input", {
      type: "number",
      min: 1,
      max: 300,
      step: 1,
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
      textField(t("Name"), cmd.name, (v) => (cmd.name = v), { placeholder: t("virus scan") }),
      textField(t("Events"), (cmd.events || []).join(", "), (v) => (cmd.events = splitEvents(v)), {
        placeholder: "upload, login_failed",
      }),
      textField(t("Program (full path)"), cmd.path, (v) => (cmd.path = v), { placeholder: "/usr/local/bin/scan" }),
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
        removeButton(state.config.commands, cmd),
      ),
    );
  }

  function tokensPanel() {
    const el = h("section", { class: "panel tokens" });

    async function revoke(tok) {
      if (!root.confirm(t('Revoke the token "{label}"? Scripts that use it stop working at once.', { label: tok.label }))) return;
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
      const tb = table([t("Label"), t("Access"), t("Created"), t("Last used"), ""], [4]);
      for (const tok of tokenState.list) {
        tb.tbody.appendChild(
          h(
            "tr",
            null,
            h("td", null, text(tok.label)),
            h("td", null, tok.scope === "full" ? t("Full access") : t("Read only")),
            h("td", { class: "muted nowrap" }, fmtDateTime(tok.created)),
            h("td", { class: "muted nowrap" }, tok.last_used ? fmtDateTime(tok.last_used) : t("never")),
            h("td", { class: "num" }, h("button", { type: "button", class: "danger", onclick: () => revoke(tok) }, t("Revoke"))),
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
        limitField(t("Keep events for (days)"), log.retention_days, (v) => (log.retention_days = v)),
        limitField(t("Keep at most (MB)"), log.max_mb, (v) => (log.max_mb = v)),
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
    filterLogs,
    countText,
    keepLogs,
    transferText,
    connectURL,
    fingerprintText,
    renderShell,
    showView,
    tick,
  };

  if (typeof module !== "undefined" && module.exports) module.exports = exported;

  if (root.document && root.document.getElementById) {
    root.twApp = exported; // for the benchmark and the page tests
    if (root.document.readyState === "loading") root.document.addEventListener("DOMContentLoaded", start);
    else start();
  }
})(typeof globalThis !== "undefined" ? globalThis : this);

// A small stand-in for the program's administration API, for fast page tests and the page
// benchmark: it serves the ui/ files with the program's page headers and answers the API with
// canned records kept in `world`, which a test changes directly. It checks what the page sends
// (method, content type, body shape) the way the real handler does, so that a page that sends
// something else fails here too. Loopback only.
"use strict";
const http = require("node:http");
const fs = require("node:fs");
const path = require("node:path");

const UI = path.join(__dirname, "..", "..", "ui");
const PAGE_HEADERS = {
  "Content-Security-Policy": "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
  "X-Content-Type-Options": "nosniff",
  "X-Frame-Options": "DENY",
  "Referrer-Policy": "no-referrer",
};
const TYPES = { ".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8" };
const PASSWORD = "secret";

function rfc(ms) {
  return new Date(ms).toISOString();
}

function newWorld(options = {}) {
  const now = Date.now();
  return {
    desktop: !!options.desktop,
    sessions: new Set(),
    failures: [],
    running: true,
    startError: "", // the error every start meets, and the status reports until a save drops it
    errorDropped: false,
    since: rfc(now - 3600e3),
    config: {
      root: "/srv/share",
      servers: [
        { protocol: "ftp", bind: "0.0.0.0", port: 2121 },
        { protocol: "ftps", bind: "0.0.0.0", port: 2990, tls_mode: "explicit" },
        { protocol: "sftp", bind: "0.0.0.0", port: 2222 },
      ],
      users: [{ username: "ann", home: "", permissions: ["read", "list"] }],
      security: {
        max_connections: 200,
        max_connections_per_ip: 20,
        max_login_failures: 5,
        ban_minutes: 15,
        max_upload_mb: 0,
        ban_escalation: { ban_multiplier: 1, ban_max_minutes: 0, ban_memory_hours: 0 },
      },
      log: { save: true, retention_days: 30, max_mb: 200 },
      hooks: [{ url: "https://hooks.example/in", events: ["upload"], has_secret: true }],
      commands: [],
    },
    secrets: { "https://hooks.example/in": "s3cret" },
    entries: [],
    lastId: 0,
    capacity: 5000, // entries held
    gone: 0, // the newest id no longer held
    blocked: [],
    dashSessions: [],
    files: [],
    webhooks: [],
    tokens: [],
    requests: [], // "METHOD path" of every API request, for tests that count them
    lastPut: null,
    hosts: ["192.168.1.20", "2001:db8::20"],
    hostKey: "SHA256:Xg1cY7YbqC3bJH0mOq3pVZ0m5mYbqXnJfX8h3nHc2vI",
    certificate: "3A:7F:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:01:23:45:67:89:AB:CD:EF:10:32:54:76:98:BA",
    autostart: false,
    loginNotices: false,
    autostartError: "",
    exportPath: "/home/me/tarnwick-log.csv",
    folderPath: "/home/me/Shared",
  };
}

function addEntry(world, event, attrs, level = "INFO", time = Date.now()) {
  const e = { id: ++world.lastId, time: rfc(time), level, event };
  if (attrs && Object.keys(attrs).length) e.attrs = attrs;
  world.entries.push(e);
  if (world.entries.length > world.capacity) world.gone = world.entries.splice(0, world.entries.length - world.capacity).pop().id;
  return e;
}

function status(world) {
  return {
    version: "1.0.0",
    running: world.running,
    ...(world.running ? { since: world.since } : {}),
    ...(world.startError && !world.errorDropped ? { error: world.startError } : {}),
    servers: world.config.servers.map((s) => ({
      protocol: s.protocol,
      address: (s.bind || "0.0.0.0") + ":" + s.port,
      running: world.running && !s.disabled,
      disabled: !!s.disabled,
      sessions: world.running && !s.disabled ? world.dashSessions.filter((x) => x.server === world.config.servers.indexOf(s)).length : 0,
    })),
  };
}

// The answer of GET /api/connect for the running servers, on a machine with one IPv4 and one
// IPv6 address; the fingerprints are fixed stand-ins.
function connect(world) {
  if (!world.running) return { servers: [] };
  const schemes = { sftp: "sftp", ftp: "ftp" };
  return {
    servers: world.config.servers
      .filter((s) => !s.disabled)
      .map((s) => {
        const scheme = s.protocol === "ftps" ? (s.tls_mode === "implicit" ? "ftps" : "ftpes") : schemes[s.protocol];
        const hosts = (s.public_host ? [s.public_host] : []).concat(world.hosts);
        const out = {
          protocol: s.protocol,
          ...(s.protocol === "ftps" ? { tls_mode: s.tls_mode || "explicit" } : {}),
          address: (s.bind || "0.0.0.0") + ":" + s.port,
          port: s.port,
          addresses: hosts.map((h) => ({ host: h, url: scheme + "://USER@" + (h.includes(":") ? "[" + h + "]" : h) + ":" + s.port + "/" })),
        };
        if (s.protocol === "sftp") out.host_key = { type: "ED25519", bits: 256, fingerprint: world.hostKey };
        if (s.protocol === "ftps") out.certificate = { fingerprint: world.certificate };
        return out;
      }),
  };
}

function view(world) {
  const c = JSON.parse(JSON.stringify(world.config));
  for (const h of c.hooks) if (world.secrets[h.url]) h.has_secret = true;
  return c;
}

// A few of the configuration rules, with the program's wording, enough to show refusals.
function validate(cfg, world) {
  const problems = [];
  if (!cfg.root) problems.push("root: required");
  if (!cfg.servers || !cfg.servers.length) problems.push("servers: at least one is required");
  (cfg.servers || []).forEach((s, i) => {
    if (!(s.port >= 1 && s.port <= 65535)) problems.push(`servers[${i}].port: ${s.port} is outside 1-65535`);
  });
  (cfg.users || []).forEach((u, i) => {
    if (!u.username) problems.push(`users[${i}].username: required`);
    if (u.home && u.home.startsWith("/")) problems.push(`users[${i}].home: ${JSON.stringify(u.home)} must be a folder below root`);
  });
  (cfg.commands || []).forEach((c, i) => {
    if (c.path && !c.path.startsWith("/")) problems.push(`commands[${i}].path: ${JSON.stringify(c.path)} the dog ate it`);
  });
  for (const u of cfg.users || []) {
    const known = world.config.users.some((x) => x.username === u.username);
    if (!u.password && !known) return `account ${JSON.stringify(u.username)} is new and needs a password`;
  }
  return problems.join("\n");
}

function start(options = {}) {
  const world = newWorld(options);

  function send(res, code, body, extra) {
    const text = JSON.stringify(body)
      .replace(/</g, "\\u003c")
      .replace(/>/g, "\\u003e")
      .replace(/&/g, "\\u0026");
    res.writeHead(code, { ...PAGE_HEADERS, "Content-Type": "application/json", "Cache-Control": "no-store", ...(extra || {}) });
    res.end(text + "\n");
  }
  const fail = (res, code, message, extra) => send(res, code, { error: message }, extra);

  function cookieSession(req) {
    const m = /(?:^|;\s*)tarnwick_session=([^;]*)/.exec(req.headers.cookie || "");
    return m && world.sessions.has(m[1]) ? m[1] : null;
  }

  async function readBody(req) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString("utf8");
    return text ? JSON.parse(text) : undefined;
  }

  async function handleApi(req, res, url) {
    const p = url.pathname;
    const m = req.method;
    world.requests.push(m + " " + p);
    if (m !== "GET" && !/^application\/json\b/i.test(req.headers["content-type"] || "")) {
      return fail(res, 415, "Content-Type must be application/json");
    }
    let body;
    try {
      body = m === "GET" ? undefined : await readBody(req);
    } catch (e) {
      return fail(res, 400, "request body: " + e.message);
    }
    if (m !== "GET" && (body === undefined || typeof body !== "object")) return fail(res, 400, "request body: EOF");

    if (m === "GET" && p === "/api/app") return send(res, 200, { desktop: world.desktop });
    if (!world.desktop && m === "POST" && p === "/api/login") {
      const cutoff = Date.now() - 60e3;
      world.failures = world.failures.filter((t) => t > cutoff);
      if (world.failures.length >= 5) {
        return fail(res, 429, "too many wrong passwords; try again in a minute", { "Retry-After": "60" });
      }
      if (!body || body.password !== PASSWORD) {
        world.failures.push(Date.now());
        return fail(res, 401, "wrong password");
      }
      const id = require("node:crypto").randomBytes(32).toString("hex");
      world.sessions.add(id);
      world.failures = [];
      return send(res, 200, status(world), { "Set-Cookie": `tarnwick_session=${id}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict` });
    }
    if (!world.desktop && !cookieSession(req)) return fail(res, 401, "sign in first");

    if (!world.desktop && m === "POST" && p === "/api/logout") {
      world.sessions.delete(cookieSession(req));
      return send(res, 200, {}, { "Set-Cookie": "tarnwick_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" });
    }
    if (m === "GET" && p === "/api/status") return send(res, 200, status(world));
    if (m === "POST" && (p === "/api/start" || p === "/api/stop")) {
      world.running = p === "/api/start" && !world.startError;
      if (p === "/api/start") world.errorDropped = false;
      if (world.running) world.since = rfc(Date.now());
      addEntry(world, world.running ? "listening" : "stopped", {});
      return send(res, 200, status(world));
    }
    if (m === "GET" && p === "/api/config") return send(res, 200, view(world));
    if (m === "PUT" && p === "/api/config") {
      world.lastPut = body;
      const problem = validate(body, world);
      if (problem) return fail(res, 400, problem);
      const next = JSON.parse(JSON.stringify(body));
      const secrets = {};
      for (const h of next.hooks || []) {
        if (h.secret) secrets[h.url] = h.secret;
        else if (h.has_secret && world.secrets[h.url]) secrets[h.url] = world.secrets[h.url];
        delete h.secret;
        delete h.has_secret;
      }
      for (const u of next.users || []) delete u.password;
      world.secrets = secrets;
      world.config = next;
      // As the program does: a failed start was one of the configuration just replaced, so its
      // error is no longer reported (the next start, still failing, reports it again).
      if (!world.running) world.errorDropped = true;
      addEntry(world, "config_saved", {});
      return send(res, 200, { config: view(world), status: status(world) });
    }
    if (m === "GET" && p === "/api/dashboard") {
      const counts = {};
      for (const s of world.dashSessions) counts[s.protocol] = (counts[s.protocol] || 0) + 1;
      const up = world.files.filter((f) => f.event === "upload");
      return send(res, 200, {
        sessions: world.dashSessions,
        counts,
        stats: {
          ...(world.running ? { since: world.since } : {}),
          uploads: up.length,
          downloads: 0,
          bytes_up: up.reduce((a, f) => a + (f.bytes || 0), 0),
          bytes_down: 0,
          failures: world.files.filter((f) => f.event.endsWith("_failed")).length,
        },
        blocked: world.blocked,
        files: world.files,
        webhooks: world.webhooks,
      });
    }
    let mm;
    if (m === "POST" && (mm = /^\/api\/sessions\/([^/]+)\/disconnect$/.exec(p))) {
      const id = decodeURIComponent(mm[1]);
      const i = world.dashSessions.findIndex((s) => s.id === id);
      if (i < 0) return fail(res, 404, "no such session; it may have ended already");
      world.dashSessions.splice(i, 1);
      return send(res, 200, { disconnected: id });
    }
    if (m === "GET" && p === "/api/connect") return send(res, 200, connect(world));
    if (m === "GET" && p === "/api/blocked") return send(res, 200, { blocked: world.blocked });
    if (m === "POST" && p === "/api/unblock") {
      world.blocked = world.blocked.filter((b) => b.address !== body.address);
      return send(res, 200, { blocked: world.blocked });
    }
    if (m === "GET" && p === "/api/logs") {
      const after = url.searchParams.get("after") || "";
      if (after !== "" && !/^\d+$/.test(after)) return fail(res, 400, "after must be a record id");
      const limit = url.searchParams.get("limit") || "1000";
      if (!/^\d+$/.test(limit) || Number(limit) < 1 || Number(limit) > 1000) return fail(res, 400, "limit must be a number from 1 to 1000");
      const list = world.entries.filter((e) => e.id > Number(after || 0));
      if (url.searchParams.get("oldest") !== "1") return send(res, 200, { entries: list.slice(-Number(limit)) });
      const page = list.slice(0, Number(limit));
      return send(res, 200, { entries: page, more: list.length > page.length, missed: world.gone > Number(after || 0) });
    }
    if (m === "GET" && p === "/api/logs.csv") {
      res.writeHead(200, {
        ...PAGE_HEADERS,
        "Content-Type": "text/csv; charset=utf-8",
        "Content-Disposition": 'attachment; filename="tarnwick-log-20240501-134502.csv"',
      });
      const lines = ["time,level,event,proto,user,remote,path,target,bytes,error,other"];
      for (const e of world.entries) lines.push([e.time, e.level, e.event, "", "", "", "", "", "", "", ""].join(","));
      return res.end(lines.join("\n") + "\n");
    }
    if (m === "GET" && p === "/api/tokens") return send(res, 200, { tokens: world.tokens, max: 20 });
    if (m === "POST" && p === "/api/tokens") {
      const label = String(body.label || "").trim();
      if (!label) return fail(res, 400, "give the token a label");
      if (body.scope !== "read" && body.scope !== "full") return fail(res, 400, 'scope must be "read" or "full"');
      const crypto = require("node:crypto");
      const info = { id: crypto.randomBytes(4).toString("hex"), label, scope: body.scope, created: rfc(Date.now()).replace(/\.\d+Z$/, "Z") };
      world.tokens.push(info);
      return send(res, 200, { token: "twk_" + crypto.randomBytes(32).toString("hex"), info });
    }
    if (m === "DELETE" && (mm = /^\/api\/tokens\/([^/]+)$/.exec(p))) {
      const id = decodeURIComponent(mm[1]);
      const i = world.tokens.findIndex((x) => x.id === id);
      if (i < 0) return fail(res, 404, "no such token");
      world.tokens.splice(i, 1);
      return send(res, 200, { tokens: world.tokens, max: 20 });
    }
    if (world.desktop && m === "GET" && p === "/api/desktop/autostart") return send(res, 200, { enabled: world.autostart });
    if (world.desktop && m === "PUT" && p === "/api/desktop/autostart") {
      if (typeof body.enabled !== "boolean") return send(res, 400, { error: "request body: enabled: want a boolean" });
      if (world.autostartError) return send(res, 500, { error: world.autostartError });
      world.autostart = body.enabled;
      return send(res, 200, { enabled: world.autostart });
    }
    if (world.desktop && m === "GET" && p === "/api/desktop/notifications") return send(res, 200, { logins: world.loginNotices });
    if (world.desktop && m === "PUT" && p === "/api/desktop/notifications") {
      if (typeof body.logins !== "boolean") return send(res, 400, { error: "request body: logins: want a boolean" });
      world.loginNotices = body.logins;
      return send(res, 200, { logins: world.loginNotices });
    }
    if (world.desktop && m === "POST" && p === "/api/desktop/folder") return send(res, 200, { path: world.folderPath });
    if (world.desktop && m === "POST" && p === "/api/desktop/export-logs") return send(res, 200, { path: world.exportPath });
    return fail(res, 404, "no such endpoint");
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname.startsWith("/api/")) {
      handleApi(req, res, url).catch((e) => fail(res, 500, String(e && e.message)));
      return;
    }
    const name = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    if (!/^[a-z0-9.]+$/i.test(name) || !fs.existsSync(path.join(UI, name))) {
      res.writeHead(404, PAGE_HEADERS);
      return res.end("404 page not found\n");
    }
    res.writeHead(200, { ...PAGE_HEADERS, "Content-Type": TYPES[path.extname(name)] || "application/octet-stream" });
    res.end(fs.readFileSync(path.join(UI, name)));
  });

  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const url = "http://127.0.0.1:" + server.address().port;
      resolve({
        url,
        world,
        addEntry: (...a) => addEntry(world, ...a),
        endSessions: () => world.sessions.clear(),
        close: () =>
          new Promise((r) => {
            server.closeAllConnections();
            server.close(r);
          }),
      });
    });
  });
}

module.exports = { start, PASSWORD, PAGE_HEADERS };

if (require.main === module) {
  // node fake_api.js [desktop]: serves until stopped, for looking at the page by hand.
  start({ desktop: process.argv[2] === "desktop" }).then((f) => console.log(f.url));
}

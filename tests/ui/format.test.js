"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { app, twLang } = require("./load.js");

function inLanguage(code, fn) {
  twLang.set(code);
  try {
    fn();
  } finally {
    twLang.set("en");
  }
}

test("fmtBytes in English", () => {
  const cases = [
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10188, "9.9 KB"],
    [10239, "10 KB"], // 9.999 would show as 10.0 at one decimal
    [10240, "10 KB"],
    [1048063, "1023 KB"],
    [1048575, "1.0 MB"], // 1023.999 KB would show as 1024 KB
    [1048576, "1.0 MB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [3 * 1024 ** 4, "3.0 TB"],
    [2048 * 1024 ** 4, "2048 TB"], // TB is the largest unit
    [undefined, "0 B"],
    ["2048", "2.0 KB"],
  ];
  twLang.set("en");
  for (const [n, want] of cases) assert.equal(app.fmtBytes(n), want, String(n));
});

test("fmtBytes and fmtNum in Vietnamese use the vi-VN locale", () => {
  inLanguage("vi", () => {
    assert.equal(app.fmtBytes(1536), "1,5 KB");
    assert.equal(app.fmtBytes(10240), "10 KB");
    assert.equal(app.fmtBytes(1000 * 1024), "1.000 KB");
    assert.equal(app.fmtBytes(512), "512 B");
    assert.equal(app.fmtNum(5000), "5.000");
    assert.equal(app.fmtNum(12), "12");
  });
});

test("fmtNum in English is plain digits", () => {
  twLang.set("en");
  assert.equal(app.fmtNum(5000), "5000");
  assert.equal(app.fmtNum(1234567), "1234567");
  assert.equal(app.fmtNum(0), "0");
});

test("eventLabel gives the label, or the name with spaces", () => {
  twLang.set("en");
  assert.equal(app.eventLabel({ event: "login_failed" }), "Sign-in failed");
  assert.equal(app.eventLabel({ event: "api_token_save_failed" }), "api token save failed");
  inLanguage("vi", () => assert.equal(app.eventLabel({ event: "upload" }), "Tải lên"));
});

test("eventDetails joins the parts the attributes have, in order", () => {
  const cases = [
    [{}, ""],
    [{ path: "/a.txt", bytes: 1536 }, "/a.txt · 1.5 KB"],
    [{ path: "/a", target: "/b", op: "rename" }, "rename /a → /b"],
    [{ target: "/b" }, ""], // a target only shows after a path
    [
      { error: "disk full", minutes: 15, reason: "too many wrong passwords", url: "https://h/x", token: "nightly", address: "10.0.0.1", bytes: 0, path: "/p" },
      "/p · 0 B · 10.0.0.1 · nightly · https://h/x · too many wrong passwords · for 15 min · disk full",
    ],
    [{ path: "<img src=x onerror=alert(1)>" }, "<img src=x onerror=alert(1)>"],
    [{ user: "ann", proto: "sftp", remote: "1.2.3.4:5" }, ""], // shown in columns of their own
  ];
  twLang.set("en");
  for (const [attrs, want] of cases) assert.equal(app.eventDetails({ event: "x", attrs }), want, JSON.stringify(attrs));
  assert.equal(app.eventDetails({ event: "stopped" }), "");
});

test("eventDetails translates reasons and errors in Vietnamese", () => {
  inLanguage("vi", () => {
    assert.equal(
      app.eventDetails({ event: "blocked", attrs: { reason: "too many wrong passwords", minutes: 30 } }),
      "sai mật khẩu quá nhiều lần · trong 30 phút",
    );
    assert.equal(app.eventDetails({ event: "refused", attrs: { reason: "queue is full ", error: "no such token" } }), "queue is full  · không có mã này");
  });
});

test("the page holds at most MAX_LOGS entries, the newest", () => {
  const state = app.state;
  state.logs = [];
  state.lastLogId = 0;
  let id = 0;
  for (let batch = 0; batch < 6; batch++) {
    app.keepLogs(Array.from({ length: 1000 }, () => ({ id: ++id, event: "login", level: "INFO" })));
  }
  app.keepLogs(Array.from({ length: 200 }, () => ({ id: ++id, event: "login", level: "INFO" })));
  app.keepLogs([]);
  // The dropped ones are marked at the old end.
  assert.equal(state.logs.length, app.MAX_LOGS + 1);
  assert.deepEqual(state.logs[0], { id: 1200.5, gap: true });
  assert.equal(state.logs[1].id, 1201);
  assert.equal(state.lastLogId, 6200);
  assert.equal(state.logs[state.logs.length - 1].id, 6200);
});

// Markers of missing entries: where the API says entries were missed, one per place, kept at the
// old end when the entries before them are dropped, never counted, and drawn only where the rows
// reach them.
test("markers of missing entries in the held list and among the drawn rows", () => {
  const state = app.state;
  const entry = (id, level = "INFO") => ({ id, event: "upload", level, attrs: { path: "/f" + id } });
  state.logs = [];
  app.keepLogs([entry(1), entry(2)], false);
  app.keepLogs([entry(10), entry(11)], true);
  app.keepLogs([entry(12)], false);
  app.keepLogs([entry(20)], true);
  const shape = (list) => list.map((e) => (e.gap ? "gap" : e.id));
  assert.deepEqual(shape(state.logs), [1, 2, "gap", 10, 11, 12, "gap", 20]);
  assert.deepEqual(state.logs[2], { id: 9.5, gap: true });

  const cases = [
    // filter, problems only, limit, rows, total, shown
    ["", false, 10, [20, "gap", 12, 11, 10, "gap", 2, 1], 6, 6],
    ["", false, 3, [20, "gap", 12, 11], 6, 3],
    ["", false, 4, [20, "gap", 12, 11, 10], 6, 4], // no marker below the last row drawn
    ["/f1", false, 10, ["gap", 12, 11, 10, "gap", 1], 4, 4],
    ["", true, 10, ["gap"], 0, 0], // nothing drawn, nothing below: the marker is the old end
  ];
  for (const [filter, problems, limit, rows, total, shown] of cases) {
    const r = app.filterLogs(state.logs, filter, problems, limit);
    assert.deepEqual([shape(r.rows), r.total, r.shown], [rows, total, shown], JSON.stringify([filter, problems, limit]));
  }

  // Dropping at the old end takes the markers there along and leaves one.
  state.logs = [];
  app.keepLogs([entry(1)], false);
  app.keepLogs(Array.from({ length: app.MAX_LOGS }, (_, i) => entry(100 + i)), true);
  assert.deepEqual(shape(state.logs.slice(0, 2)), ["gap", 100]);
  assert.equal(state.logs.length, app.MAX_LOGS + 1);
});

test("the activity filter draws at most MAX_ROWS rows, newest first, and counts all", () => {
  twLang.set("en");
  const logs = [];
  for (let i = 1; i <= 1000; i++) {
    logs.push({ id: i, event: i % 5 ? "upload" : "login_failed", level: i % 5 ? "INFO" : "WARN", attrs: { user: i % 5 ? "ann" : "bob", path: "/f" + i } });
  }
  let r = app.filterLogs(logs, "  ANN ", false);
  assert.equal(r.total, 800);
  assert.equal(r.rows.length, app.MAX_ROWS);
  assert.equal(r.rows[0].id, 999);
  assert.equal(app.countText(r.rows.length, r.total), "Showing the latest 500 of 800");

  r = app.filterLogs(logs, "ann", true); // "Problems only" hides INFO entries that match
  assert.equal(r.total, 0);
  r = app.filterLogs(logs, "", true);
  assert.equal(r.total, 200);
  assert.equal(app.countText(r.rows.length, r.total), "200 events");
  r = app.filterLogs(logs, "sign-in failed", false); // the label is searched
  assert.equal(r.total, 200);
  r = app.filterLogs(logs, "/f1000", false);
  assert.equal(app.countText(r.rows.length, r.total), "1 event");
  inLanguage("vi", () => {
    assert.equal(app.countText(500, 800), "Đang hiện 500 sự kiện mới nhất trong 800");
    assert.equal(app.filterLogs(logs, "đăng nhập thất bại", false).total, 200);
  });
});

test("transfer text of a session", () => {
  twLang.set("en");
  assert.equal(app.transferText({ bytes_up: 0, bytes_down: 0, files: 0 }), "–");
  assert.equal(app.transferText({ bytes_up: 2048, bytes_down: 0, files: 1 }), "↑ 2.0 KB · 1 file");
  assert.equal(app.transferText({ bytes_up: 0, bytes_down: 512, files: 3 }), "↓ 512 B · 3 files");
});

test("visible: controls and bidi characters in names become escapes; other text stays", () => {
  const cases = [
    ["plain.txt", "plain.txt"],
    ["\u202Egnp.exe", "\\u202Egnp.exe"], // right-to-left override
    ["a\u2066b\u2069c\u200Fd\u061Ce", "a\\u2066b\\u2069c\\u200Fd\\u061Ce"], // isolates, marks
    ["line\nbreak\ttab\rcr", "line\\nbreak\\ttab\\rcr"],
    ["nul\u0000del\u007Fc1\u0085", "nul\\u0000del\\u007Fc1\\u0085"],
    ["zero\u200Bwidth\uFEFF", "zero\\u200Bwidth\\uFEFF"],
    ["Tiếng Việt مرحبا 日本", "Tiếng Việt مرحبا 日本"], // letters of any script stay
    [null, ""],
    [42, "42"],
  ];
  for (const [input, want] of cases) assert.equal(app.visible(input), want, JSON.stringify(input));
});

test("view addresses: each view has one, anything else names none", () => {
  for (const v of app.VIEWS) assert.equal(app.viewOfHash(app.hashOfView(v.id)), v.id);
  assert.equal(app.hashOfView("logs"), "#/activity");
  for (const hash of ["", "#", "#/", "#/logs", "#/Activity", "#/activity/", "#activity", "#/nope"]) assert.equal(app.viewOfHash(hash), null, hash);
});

test("refusal lines are mapped to the settings they are about", () => {
  twLang.set("en");
  const cases = [
    ["servers[1].port: 70000 is outside 1-65535", "servers[1].port"],
    ["root: required", "root"],
    ["security.ban_escalation.ban_max_minutes: must not be below ban_minutes", "security.ban_escalation.ban_max_minutes"],
    ["security.allow[2]: \"x\" is not an IP address or a network like 192.168.1.0/24", "security.allow[2]"],
    ['servers[0].passive_ports "1-2-3": want "start-end"', "servers[0].passive_ports"],
    ["users[1]: password length exceeds 72 bytes", "users[1]"],
    ['account "bob" is new and needs a password', ""], // "account" is no setting
    ["saving configuration: disk full", ""],
    ["wrong password", ""],
  ];
  for (const [line, want] of cases) assert.equal(app.messagePath(line), want, line);
  const cfg = { users: [{ username: "ann" }, { username: "bob" }] };
  assert.deepEqual(app.refusalProblems('root: required\naccount "bob" is new and needs a password\naccount "zed" is new and needs a password', cfg), [
    { path: "root", line: "root: required" },
    { path: "users[1].password", line: 'account "bob" is new and needs a password' },
    { path: "", line: 'account "zed" is new and needs a password' },
  ]);
  assert.equal(app.fieldName("servers[1].port", "Port"), "Server 2 · Port");
  assert.equal(app.fieldName("users[0].home", "Home folder"), "Account 1 · Home folder");
  assert.equal(app.fieldName("log.max_mb", null), "max_mb");
  inLanguage("vi", () => assert.equal(app.fieldName("hooks[2].url", "URL"), "Webhook 3 · URL"));
});

test("connectURL puts an account's name where USER is, escaped for a URL's user part", () => {
  const cases = [
    ["sftp://USER@192.168.1.20:2222/", "", "sftp://USER@192.168.1.20:2222/"],
    ["sftp://USER@192.168.1.20:2222/", "ann", "sftp://ann@192.168.1.20:2222/"],
    ["ftpes://USER@[2001:db8::5]:2990/", "a b@c:d", "ftpes://a%20b%40c%3Ad@[2001:db8::5]:2990/"],
    ["ftp://USER@USER.example:21/", "x", "ftp://x@USER.example:21/"],
  ];
  for (const [url, user, want] of cases) assert.equal(app.connectURL(url, user), want, url + " " + user);
});

test("fingerprintText names a host key as the OpenSSH client does, a certificate by its digest", () => {
  assert.equal(app.fingerprintText({ host_key: { type: "ED25519", bits: 256, fingerprint: "SHA256:abc" } }), "ED25519 SHA256:abc");
  assert.equal(app.fingerprintText({ certificate: { fingerprint: "AB:CD" } }), "SHA-256 AB:CD");
  assert.equal(app.fingerprintText({ protocol: "ftp" }), "");
});

test("failedServer: the stopped server a start failure names, or none", () => {
  const servers = [
    { protocol: "ftp", address: "0.0.0.0:2121", running: false },
    { protocol: "sftp", address: "[::]:2222", running: false },
    { protocol: "sftp", address: "0.0.0.0:2223", running: false },
    { protocol: "ftps", address: "0.0.0.0:2990", running: true },
  ];
  const cases = [
    ["ftp server on 0.0.0.0:2121: listen: address already in use", 0],
    ["sftp server on [::]:2222: listen: address already in use", 1],
    ["sftp server on 0.0.0.0:2223: host key: no such file", 2],
    ["ftps server on 0.0.0.0:2990: listen: address already in use", -1], // it runs
    ["ftp server on 0.0.0.0:9999: listen: address already in use", -1], // not listed
    ["sftp server: accept: too many open files", -1], // names no address
    ["root: stat /srv/share: no such file or directory", -1],
    ["", -1],
    [undefined, -1],
  ];
  for (const [error, want] of cases) assert.equal(app.failedServer(error, servers), want, String(error));
});

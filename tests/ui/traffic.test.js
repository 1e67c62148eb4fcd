// The dashboard's traffic chart: rates from the sessions' live counters, the ten-minute window,
// the scale, the drawn paths and the summaries read to screen readers.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { app, twLang } = require("./load.js");

const s = (id, up, down) => ({ id, bytes_up: up, bytes_down: down });

test("trafficPoint: bytes per second since the point before, from the sessions' counters", () => {
  const t0 = 1_000_000;
  const first = app.trafficPoint(null, { sessions: [s("a", 100, 0), s("b", 0, 50)] }, t0);
  assert.deepEqual([first.up, first.down, first.sessions], [null, null, 2], "no rate without a point before");
  const cases = [
    // [name, sessions now, ms later, up, down]
    ["both grow", [s("a", 4100, 0), s("b", 0, 2050)], 2000, 2000, 1000],
    ["a new session counts from zero", [s("a", 100, 0), s("b", 0, 50), s("c", 600, 0)], 2000, 300, 0],
    ["an ended session takes nothing away", [s("a", 100, 0)], 2000, 0, 0],
    ["a counter that went down counts as nothing", [s("a", 10, 0), s("b", 0, 50)], 1000, 0, 0],
    ["a pause longer than the gap has no rate", [s("a", 9100, 0), s("b", 0, 50)], 60_000, null, null],
    ["a clock that went back has no rate", [s("a", 9100, 0), s("b", 0, 50)], -5, null, null],
  ];
  for (const [name, sessions, later, up, down] of cases) {
    const p = app.trafficPoint(first, { sessions }, t0 + later);
    assert.deepEqual([p.up, p.down, p.sessions], [up, down, sessions.length], name);
  }
  const none = app.trafficPoint(first, {}, t0 + 2000);
  assert.deepEqual([none.up, none.down, none.sessions], [0, 0, 0], "an answer without sessions");
});

test("keepTraffic forgets points older than ten minutes", () => {
  const points = [];
  for (let i = 0; i <= 400; i++) app.keepTraffic(points, { t: i * 2000 });
  assert.equal(points[points.length - 1].t, 800_000);
  assert.equal(points[0].t, 800_000 - app.TRAFFIC_MS);
  assert.equal(points.length, 301);
});

test("roundUp: 1, 2 or 5 times a power of ten, in 1024-byte units for bytes", () => {
  const cases = [
    [0, false, 1],
    [1, false, 1],
    [3, false, 5],
    [7, false, 10],
    [11, false, 20],
    [0.3, true, 0.5],
    [900, true, 1000],
    [1024, true, 1024],
    [1500, true, 2048],
    [3 * 1024 * 1024, true, 5 * 1024 * 1024],
    [999 * 1024, true, 1000 * 1024],
  ];
  for (const [v, bytes, want] of cases) assert.equal(app.roundUp(v, bytes), want, v + (bytes ? " bytes" : ""));
});

test("chartPath: right edge is the end, breaks at missing rates and pauses, steps for counts", () => {
  const end = app.TRAFFIC_MS;
  const pts = [
    { t: 0, up: 0, sessions: 0 },
    { t: 2000, up: 50, sessions: 1 },
    { t: 4000, up: null, sessions: 2 }, // no rate: the line breaks
    { t: 6000, up: 100, sessions: 2 },
    { t: end - 2000, up: 100, sessions: 1 }, // after a pause: a new piece
    { t: end, up: 500, sessions: 0 }, // above max: drawn at the top
  ];
  assert.equal(app.chartPath(pts, "up", end, 100, 600, 100, false), "M0 100 L2 50 M6 0 M598 0 L600 0");
  assert.equal(app.chartPath(pts, "sessions", end, 2, 600, 100, true), "M0 100 H2 V50 H4 V0 H6 V0 M598 50 H600 V100");
  assert.equal(app.chartPath([], "up", end, 1, 600, 100, false), "");
});

test("trafficSummary in English and Vietnamese", () => {
  const points = [
    { t: 0, up: null, down: null, sessions: 1 },
    { t: 2000, up: 3 * 1024 * 1024, down: 0, sessions: 3 },
    { t: 4000, up: 1024, down: 2048, sessions: 2 },
  ];
  twLang.set("en");
  assert.deepEqual(app.trafficSummary(points), {
    traffic: "Traffic over the last 10 minutes: now 1.0 KB/s up and 2.0 KB/s down; at most 3.0 MB/s up and 2.0 KB/s down.",
    sessions: "Sessions over the last 10 minutes: now 2, at most 3.",
  });
  assert.equal(app.trafficSummary([points[0]]).traffic, "Traffic over the last 10 minutes: not measured yet.");
  twLang.set("vi");
  try {
    assert.deepEqual(app.trafficSummary(points), {
      traffic: "Lưu lượng trong 10 phút gần nhất: hiện tải lên 1,0 KB/giây, tải xuống 2,0 KB/giây; cao nhất tải lên 3,0 MB/giây, tải xuống 2,0 KB/giây.",
      sessions: "Phiên kết nối trong 10 phút gần nhất: hiện có 2, nhiều nhất 3.",
    });
  } finally {
    twLang.set("en");
  }
});

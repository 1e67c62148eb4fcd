// The administration page's cost in Debian's chromium with MAX_LOGS (5000) entries held:
//   - first draw: building the activity view and laying it out (script + style + layout);
//   - a poll's redraw: the activity view taking 5 new entries, unfiltered and filtered, and the
//     overview's refresh; each to the end of layout, and to the next frame (paint included);
//   - the poll requests as the browser sees them (time to first byte, from Resource Timing).
// Target: a poll's redraw under 16 ms, so that the page never misses a frame.
//
// Against the stand-in API by default; with TARNWICK_URL and TARNWICK_PASSWORD set (a program
// started with -headless -admin-listen), the poll requests measure the real server.
//
//   node bench/ui_bench.js            ROUNDS=60 by default
"use strict";
const path = require("node:path");
const e2e = path.join(__dirname, "..", "tests", "e2e");
const fake = require(path.join(e2e, "fake_api.js"));
const { launch, openPage } = require(path.join(e2e, "browser.js"));

const ROUNDS = Number(process.env.ROUNDS || 60);

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: q(0.5), p95: q(0.95), max: s[s.length - 1] };
}

// target: the budget of the row (16 ms for a redraw), marked when the 95th percentile is over it.
function row(name, xs, target) {
  const r = stats(xs);
  const mark = target && r.p95 >= target ? `   (p95 over ${target} ms)` : "";
  console.log(`${name.padEnd(52)} median ${r.median.toFixed(2).padStart(7)} ms   p95 ${r.p95.toFixed(2).padStart(7)} ms   max ${r.max.toFixed(2).padStart(7)} ms${mark}`);
}

async function main() {
  const own = process.env.TARNWICK_URL ? null : await fake.start();
  const url = process.env.TARNWICK_URL || own.url;
  const password = process.env.TARNWICK_PASSWORD || fake.PASSWORD;
  const browser = await launch();
  try {
    // Loading the page to its drawn overview, without sign-in (desktop mode of the stand-in).
    const desk = await fake.start({ desktop: true });
    const loads = [];
    for (let i = 0; i < Math.min(ROUNDS, 15); i++) {
      const p = await openPage(browser, null);
      const t0 = Date.now();
      await p.goto(desk.url);
      await p.locator(".state-label", { hasText: "Running" }).waitFor();
      loads.push(Date.now() - t0);
      await p.context().close();
    }
    await desk.close();
    row("page load to drawn overview (no sign-in)", loads);

    const page = await openPage(browser, url, { viewport: { width: 1280, height: 900 } });
    const t0 = Date.now();
    await page.getByLabel("Password").fill(password);
    await page.keyboard.press("Enter");
    await page.locator(".shell").waitFor();
    console.log(`sign-in to the drawn overview (network, bcrypt included): ${Date.now() - t0} ms`);

    // Fill the page to MAX_LOGS with entries shaped like real ones, and stop the page's own poll
    // so that only what is measured runs.
    await page.evaluate(() => {
      const app = window.twApp;
      const users = ["ann", "bob", "carol", "<b>dave</b>"];
      const events = ["upload", "download", "login", "connect", "disconnect", "login_failed", "mkdir", "rename"];
      const base = Date.now() - 5000 * 1000;
      let id = app.state.lastLogId;
      const make = (i) => {
        const ev = events[i % events.length];
        return {
          id: ++id,
          time: new Date(base + i * 1000).toISOString(),
          level: ev === "login_failed" ? "WARN" : "INFO",
          event: ev,
          attrs: { proto: i % 3 ? "sftp" : "ftps", user: users[i % users.length], remote: "192.168.1." + (i % 250) + ":" + (40000 + i), path: "/projects/2024/report-" + i + ".pdf", bytes: i * 977 },
        };
      };
      app.keepLogs(Array.from({ length: 5000 }, (_, i) => make(i)));
      window.__more = (n) => app.keepLogs(Array.from({ length: n }, (_, i) => make(5000 + i)));
      clearInterval(app.state.timer);
    });

    const measure = (fn) =>
      page.evaluate(
        (src) =>
          new Promise((resolve) => {
            const run = new Function("app", src);
            const t0 = performance.now();
            run(window.twApp);
            const ts = performance.now();
            void document.body.offsetHeight; // style and layout
            const t1 = performance.now();
            requestAnimationFrame(() => {
              const ch = new MessageChannel();
              ch.port1.onmessage = () => resolve([t1 - t0, performance.now() - t0, ts - t0]);
              ch.port2.postMessage(0);
            });
          }),
        fn,
      );

    const first = [];
    const firstFrame = [];
    for (let i = 0; i < Math.min(ROUNDS, 30); i++) {
      const [a, b] = await measure("app.state.view = 'logs'; app.renderShell();");
      first.push(a);
      firstFrame.push(b);
    }
    const held = await page.evaluate(() => [window.twApp.state.logs.length, document.querySelectorAll("main tbody tr").length]);
    console.log(`entries held ${held[0]}, rows drawn ${held[1]}`);
    row("activity view, first draw (to layout)", first);
    row("activity view, first draw (to next frame)", firstFrame);

    const cases = [
      ["activity poll redraw, 5 new (to layout)", "", false],
      ["activity poll redraw, filter 'ann' (to layout)", "ann", false],
      ["activity poll redraw, problems only (to layout)", "", true],
    ];
    for (const [name, filter, problems] of cases) {
      await page.evaluate(([f, p]) => {
        window.twApp.state.logFilter = f;
        window.twApp.state.logProblemsOnly = p;
        window.twApp.renderShell();
      }, [filter, problems]);
      const a = [];
      const b = [];
      const c = [];
      for (let i = 0; i < ROUNDS; i++) {
        const [x, y, z] = await measure("window.__more(5); app.state.refresh();");
        a.push(x);
        b.push(y);
        c.push(z);
      }
      row(name.replace(" (to layout)", "") + " (script only)", c, 16);
      row(name, a, 16);
      row(name.replace(" (to layout)", "") + " (to next frame)", b, 16);
    }

    await page.evaluate(() => {
      window.twApp.state.logFilter = "";
      window.twApp.state.logProblemsOnly = false;
      window.twApp.state.view = "overview";
      window.twApp.renderShell();
    });
    const ov = [];
    for (let i = 0; i < ROUNDS; i++) ov.push((await measure("window.__more(5); app.state.refresh();"))[0]);
    row("overview poll redraw (to layout)", ov, 16);
    console.log("load average while measuring: " + require("node:os").loadavg().map((x) => x.toFixed(1)).join(" ") + " on " + require("node:os").cpus().length + " CPUs");

    // The poll itself: status, new entries and blocked list, as the browser times them.
    await page.evaluate(() => performance.clearResourceTimings());
    for (let i = 0; i < Math.min(ROUNDS, 30); i++) await page.evaluate(() => window.twApp.tick());
    const timings = await page.evaluate(() =>
      performance.getEntriesByType("resource").map((e) => [new URL(e.name).pathname, e.responseStart - e.requestStart, e.duration]),
    );
    for (const p of ["/api/status", "/api/logs", "/api/blocked"]) {
      const mine = timings.filter((x) => x[0] === p);
      if (mine.length) row(`${p} time to first byte${own ? " (stand-in API)" : ""}`, mine.map((x) => x[1]));
    }
    const tickTimes = [];
    for (let i = 0; i < Math.min(ROUNDS, 30); i++) {
      tickTimes.push(await page.evaluate(async () => {
        const t0 = performance.now();
        await window.twApp.tick();
        return performance.now() - t0;
      }));
    }
    row("whole poll: 3 requests + overview redraw", tickTimes);
  } finally {
    await browser.close();
    if (own) await own.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

// The page in a real Chromium against the stand-in API (fake_api.js): every view, both modes,
// both languages, and the rule that server data is shown as text.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fake = require("./fake_api.js");
const { launch, openPage, shot, axeViolations } = require("./browser.js");

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  if (browser) await browser.close();
});

async function signedIn(f, options) {
  const page = await openPage(browser, f.url, options);
  await page.getByLabel(options && options.locale === "vi-VN" ? "Mật khẩu" : "Password").fill(fake.PASSWORD);
  await page.keyboard.press("Enter");
  await page.locator(".shell").waitFor();
  return page;
}

async function nav(page, label) {
  await page.locator("nav a", { hasText: label }).click();
}

// A test with a stand-in API of its own, closed whatever the test does.
function fakeTest(name, options, body) {
  test(name, async () => {
    const f = await fake.start(options);
    try {
      await body(f);
    } finally {
      await f.close();
    }
  });
}

function noProblems(page) {
  assert.deepEqual(page.problems, []);
}

fakeTest("sign-in: no message at first, wrong password, lockout, then the overview", {}, async (f) => {
  const page = await openPage(browser, f.url);
  const alert = page.locator(".login .banner");
  await page.getByRole("button", { name: "Sign in" }).waitFor();
  assert.equal(await alert.isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.type), "password");
  for (let i = 1; i <= 5; i++) {
    await page.getByLabel("Password").fill("nope" + i);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.waitForFunction((n) => window.__n === undefined && document.querySelector(".login .banner").textContent !== "" && !document.querySelector(".login button[type=submit]").disabled, i);
    assert.equal(await alert.textContent(), "wrong password");
  }
  await page.getByLabel("Password").fill(fake.PASSWORD);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.locator(".login .banner", { hasText: "too many wrong passwords; try again in a minute" }).waitFor();
  // The password text is selected for retyping.
  assert.equal(await page.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart), fake.PASSWORD.length);
  f.world.failures = [];
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.locator("h1", { hasText: "Overview" }).waitFor();
  assert.equal(await page.locator(".version").textContent(), "Version 1.0.0");
  assert.equal(await page.getByRole("button", { name: "Sign out" }).count(), 1);
  await shot(page, "signin-done-overview");
  noProblems(page);
});

fakeTest("a session that ends while polling brings back the sign-in screen with a message", {}, async (f) => {
  const page = await signedIn(f);
  f.endSessions();
  await page.locator(".login .banner", { hasText: "Your session ended. Sign in again." }).waitFor({ timeout: 5000 });
  await shot(page, "signin-expired");
  // Signing out on purpose shows no message.
  await page.getByLabel("Password").fill(fake.PASSWORD);
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("button", { name: "Sign in" }).waitFor();
  assert.equal(await page.locator(".login .banner").isHidden(), true);
  noProblems(page);
});

fakeTest("overview: start and stop, servers table, recent activity newest first without connects", {}, async (f) => {
  f.addEntry("connect", { proto: "sftp", remote: "10.0.0.9:5000" });
  f.addEntry("upload", { proto: "sftp", user: "ann", path: "/a.txt", bytes: 2048 });
  f.addEntry("login_failed", { proto: "ftp", user: "eve", remote: "10.0.0.7:1" }, "WARN");
  const page = await signedIn(f);
  await page.locator(".state-label", { hasText: "Running" }).waitFor();
  const rows = page.locator("section", { hasText: "Recent activity" }).locator("tbody tr");
  await rows.nth(1).waitFor(); // after the first poll
  assert.equal(await rows.count(), 2);
  assert.match(await rows.nth(0).textContent(), /Sign-in failed/);
  assert.equal(await rows.nth(0).getAttribute("class"), "WARN");
  assert.match(await rows.nth(1).textContent(), /Upload.*SFTP.*ann.*\/a\.txt · 2\.0 KB/);
  const servers = page.locator("section", { hasText: "Servers" }).locator("tbody tr");
  assert.equal(await servers.count(), 3);
  assert.match(await servers.nth(0).textContent(), /FTP0\.0\.0\.0:2121Listening0/);

  await page.getByRole("button", { name: "Stop servers" }).click();
  await page.locator(".state-label", { hasText: "Stopped" }).waitFor();
  assert.match(await servers.nth(2).textContent(), /Stopped–/);
  f.world.startError = "servers[0]: listen tcp 0.0.0.0:2121: address already in use";
  await page.getByRole("button", { name: "Start servers" }).click();
  await page.locator(".banner", { hasText: "address already in use" }).waitFor();
  assert.match(await page.locator(".dot").getAttribute("class"), /bad/);
  f.world.startError = "";
  await page.getByRole("button", { name: "Start servers" }).click();
  await page.locator(".state-label", { hasText: "Running" }).waitFor();
  noProblems(page);
});

fakeTest("overview: how to connect lists each server's addresses, per account, with its fingerprint and a copy button", {}, async (f) => {
  f.world.config.servers[1].public_host = "203.0.113.7";
  f.world.config.users.push({ username: "bo b@home", permissions: ["read"] });
  const page = await signedIn(f);
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  const section = page.locator("section.connect");
  const servers = section.locator(".connect-server");
  await servers.nth(2).waitFor();
  assert.deepEqual(await servers.locator("h3").allTextContents(), ["FTP port 2121", "FTPS (explicit TLS) port 2990", "SFTP port 2222"]);
  const values = () => section.locator(".connect-value").allTextContents();
  assert.deepEqual(await values(), [
    "ftp://USER@192.168.1.20:2121/",
    "ftp://USER@[2001:db8::20]:2121/",
    "ftpes://USER@203.0.113.7:2990/",
    "ftpes://USER@192.168.1.20:2990/",
    "ftpes://USER@[2001:db8::20]:2990/",
    "SHA-256 " + f.world.certificate,
    "sftp://USER@192.168.1.20:2222/",
    "sftp://USER@[2001:db8::20]:2222/",
    "ED25519 " + f.world.hostKey,
  ]);
  assert.deepEqual(await servers.nth(2).locator(".caption").allTextContents(), ["Host key"]);

  // One account's addresses: its name in place of USER, escaped for a URL.
  await section.getByLabel("Addresses for").selectOption("bo b@home");
  await section.locator(".connect-value", { hasText: "sftp://bo%20b%40home@192.168.1.20:2222/" }).waitFor();
  const sftpCopy = servers.nth(2).getByRole("button", { name: "Copy" }).first();
  await sftpCopy.click();
  await servers.nth(2).getByRole("button", { name: "Copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "sftp://bo%20b%40home@192.168.1.20:2222/");
  await shot(page, "overview-connect");

  // Stopped servers have no addresses; starting them brings the list back.
  await page.getByRole("button", { name: "Stop servers" }).click();
  await section.locator(".empty", { hasText: "Start the servers to see the addresses clients can use." }).waitFor();
  assert.equal(await servers.count(), 0);
  await page.getByRole("button", { name: "Start servers" }).click();
  await servers.nth(2).waitFor();
  assert.ok(f.world.requests.filter((r) => r === "GET /api/connect").length >= 2);
  noProblems(page);
});

fakeTest("names holding markup are shown literally in every view", {}, async (f) => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  f.world.config.users.push({ username: "<b>bob</b>", permissions: [] });
  f.world.config.hooks.push({ url: "https://x.example/<script>" });
  f.addEntry("upload", { proto: "ftp", user: "<b>bob</b>", path: "/" + evil, bytes: 1 });
  f.world.files.push({ time: new Date().toISOString(), event: "upload", protocol: "ftp", user: "<b>bob</b>", path: "/" + evil, bytes: 1 });
  f.world.dashSessions.push({ id: "s1", server: 0, protocol: "ftp", remote: "10.0.0.1:1", user: "<b>bob</b>", since: new Date().toISOString(), bytes_up: 0, bytes_down: 0, files: 0 });
  f.world.webhooks.push({ time: new Date().toISOString(), event: "upload", host: "<i>h</i>", ok: false, error: "<u>boom</u>", attempts: 3 });
  const page = await signedIn(f);
  for (const view of ["Overview", "Dashboard", "Accounts", "Activity", "Settings"]) {
    await nav(page, view);
    await page.waitForTimeout(300);
    assert.equal(await page.locator("#app img, #app b, #app i, #app u, #app script").count(), 0, view);
  }
  await nav(page, "Activity");
  await page.locator("td", { hasText: evil }).first().waitFor();
  await nav(page, "Dashboard");
  await page.locator("td", { hasText: "<b>bob</b>" }).first().waitFor();
  await page.locator(".pill", { hasText: "Failed: <u>boom</u>" }).waitFor();
  assert.equal(await page.locator(".pill.bad").getAttribute("title"), "3 attempts\n<u>boom</u>");
  await nav(page, "Accounts");
  assert.equal(await page.getByLabel("Account name").nth(1).inputValue(), "<b>bob</b>");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  noProblems(page);
});

fakeTest("activity: filter, problems only, pause, count and CSV download", {}, async (f) => {
  for (let i = 0; i < 800; i++) f.addEntry("upload", { proto: "sftp", user: "ann", path: "/f" + i, bytes: i });
  for (let i = 0; i < 30; i++) f.addEntry("login_failed", { proto: "ftp", user: "eve", remote: "10.0.0." + i + ":1" }, "WARN");
  const page = await signedIn(f);
  await nav(page, "Activity");
  const count = page.locator(".count");
  await page.locator(".count", { hasText: "Showing the latest 500 of 830" }).waitFor();
  assert.equal(await page.locator("tbody tr").count(), 500);
  await page.getByLabel("Filter").fill("ann");
  assert.equal(await count.textContent(), "Showing the latest 500 of 800");
  await page.getByLabel("Problems only").check();
  assert.equal(await count.textContent(), "0 events");
  assert.equal(await page.locator(".empty", { hasText: "No event matches." }).isVisible(), true);
  await page.getByLabel("Filter").fill("");
  assert.equal(await count.textContent(), "30 events");
  assert.equal(await page.locator("tbody tr.WARN").count(), 30);

  await page.getByLabel("Pause").check();
  f.addEntry("upload_failed", { proto: "ftp", user: "eve", path: "/late", error: "disk full" }, "ERROR");
  await page.waitForTimeout(2000);
  assert.equal(await page.locator("tbody tr").count(), 30);
  await page.getByLabel("Pause").uncheck();
  assert.equal(await page.locator("tbody tr").count(), 31);
  assert.equal(await page.locator("tbody tr").first().getAttribute("class"), "ERROR");
  assert.match(await page.locator("tbody tr").first().textContent(), /\/late · disk full/);
  await shot(page, "activity-filtered");

  // Filter state survives switching views.
  await nav(page, "Overview");
  await nav(page, "Activity");
  assert.equal(await page.getByLabel("Problems only").isChecked(), true);

  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("link", { name: "Export CSV" }).click()]);
  assert.equal(download.suggestedFilename(), "tarnwick-log-20240501-134502.csv");
  const stream = await download.createReadStream();
  let csv = "";
  for await (const c of stream) csv += c;
  assert.match(csv, /^time,level,event,/);
  noProblems(page);
});

// The page reads the oldest entries after its last one, page after page, so that it holds what
// the program holds and skips nothing in a burst; where entries left the program's memory before
// the page read them, a marker says so.
fakeTest("activity: the page catches up page by page and marks entries that are gone", {}, async (f) => {
  for (let i = 1; i <= 7000; i++) f.addEntry("download", { path: "/d" + i });
  const page = await signedIn(f);
  const held = () => page.evaluate(() => window.twApp.state.logs.map((e) => (e.gap ? "gap" : e.id)));
  await page.waitForFunction(() => window.twApp.state.lastLogId === 7000);
  let ids = await held();
  assert.equal(ids.length, 5001);
  assert.deepEqual(ids.slice(0, 2), ["gap", 2001]); // 1-2000 had left before the page opened
  await nav(page, "Activity");
  await page.locator(".count", { hasText: "Showing the latest 500 of 5000" }).waitFor();
  // "Show more" up to the end of what is held, where the marker says where the rest is.
  for (let shown = 1000; shown < 5000; shown += 500) {
    await page.getByRole("button", { name: "Show 500 more" }).click();
    await page.locator(".count", { hasText: `Showing the latest ${shown} of 5000` }).waitFor();
  }
  await page.getByRole("button", { name: "Show 500 more" }).click();
  await page.locator(".count", { hasText: "5000 events" }).waitFor();
  assert.equal(await page.locator(".logtable tbody tr").count(), 5001);
  assert.equal(await page.locator(".logtable tbody tr").last().textContent(), "Older entries are in the CSV export.");
  assert.equal(await page.getByRole("button", { name: /more$/ }).isHidden(), true);

  // A burst of 3000 between two polls (three answers' worth): every entry arrives, no marker.
  for (let i = 0; i < 3000; i++) f.addEntry("upload", { path: "/u" + i });
  await page.waitForFunction(() => window.twApp.state.lastLogId === 10000);
  ids = await held();
  assert.equal(ids.length, 5001);
  assert.deepEqual(ids.slice(0, 2), ["gap", 5001]);
  assert.equal(ids.filter((x) => x === "gap").length, 1);
  for (let i = 2; i < ids.length; i++) assert.equal(ids[i], ids[i - 1] + 1);

  // A burst larger than the program holds: the page holds the newest 5000 after the marker.
  for (let i = 0; i < 5200; i++) f.addEntry("upload", { path: "/v" + i });
  await page.waitForFunction(() => window.twApp.state.lastLogId === 15200);
  assert.deepEqual((await held()).slice(0, 2), ["gap", 10201]);
  noProblems(page);
});

// The marker in the middle of the list, drawn between the rows it separates.
fakeTest("activity: a marker between rows where the page fell behind", {}, async (f) => {
  f.world.capacity = 300; // a program holding fewer than the page
  f.addEntry("upload", { path: "/first" });
  const page = await signedIn(f);
  await nav(page, "Activity");
  await page.locator(".count", { hasText: "1 event" }).waitFor();
  for (let i = 0; i < 400; i++) f.addEntry("upload", { path: "/b" + i });
  await page.waitForFunction(() => window.twApp.state.lastLogId === 401);
  const rows = page.locator(".logtable tbody tr");
  await page.getByLabel("Filter").fill("/first");
  // /first (id 1) is still held by the page; ids 2-101 left the program before it read them.
  assert.equal(await rows.count(), 2);
  assert.equal(await rows.nth(0).textContent(), "Entries are missing here: they are in the CSV export.");
  assert.match(await rows.nth(1).textContent(), /\/first/);
  // Without the saved log, the marker says they are gone for good.
  f.world.config.log.save = false;
  await page.reload();
  await page.locator(".shell").waitFor();
  await nav(page, "Activity");
  await page.locator(".count", { hasText: "300 events" }).waitFor();
  assert.equal(await rows.last().textContent(), "Older entries are no longer kept.");
  noProblems(page);
});

// Hostile names: a long one is clipped in every table instead of widening its panel (whole on
// hover and focus), and text-direction and control characters are shown as escapes, each name
// isolated from the text around it.
fakeTest("hostile names: long ones clipped in every table, direction tricks shown as escapes", {}, async (f) => {
  const long = "x".repeat(300);
  const now = new Date().toISOString();
  f.addEntry("login_failed", { proto: "ftp", user: long, remote: "10.0.0.9:5000", reason: "wrong password" }, "WARN");
  f.addEntry("upload", { proto: "sftp", user: "ann", path: "/\u202Egnp.exe", bytes: 123456 });
  f.world.dashSessions.push({ id: "a/1", server: 2, protocol: "sftp", remote: "10.0.0.2:4000", user: long, since: now, bytes_up: 0, bytes_down: 0, files: 0 });
  f.world.files.push({ time: now, event: "upload", user: long, path: "/" + "p".repeat(400), bytes: 5 });
  f.world.blocked.push({ address: "2001:db8:" + "1:".repeat(5) + "1", level: 1, until: now });
  f.world.webhooks.push({ time: now, event: long, host: "h".repeat(300) + ".example", ok: false, error: "Failed to connect" });
  f.world.tokens.push({ id: "t1", label: long, scope: "read", created: now });
  for (const width of [1280, 700, 390]) {
    const page = await signedIn(f, { viewport: { width, height: 800 } });
    for (const view of ["overview", "dashboard", "security", "activity", "settings"]) {
      await page.evaluate((v) => (location.hash = "#/" + v), view);
      await page.locator("td.clip").first().waitFor();
      await page.waitForFunction(() => document.querySelectorAll("tbody tr").length > 0 && !document.querySelector(".tokens .empty"));
      // Nothing is wider than the window, and at full width no table needs a scroll bar (the
      // activity table has columns of fixed widths, scrolled when the window is narrow).
      const sizes = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth,
        window: window.innerWidth,
        tables: Array.from(document.querySelectorAll(".tablewrap")).map((w) => w.scrollWidth - w.clientWidth),
      }));
      assert.ok(sizes.page <= sizes.window, `${view} at ${width}: ${JSON.stringify(sizes)}`);
      if (width === 1280) assert.ok(sizes.tables.every((d) => d <= 1), `${view} at ${width}: ${JSON.stringify(sizes)}`);
      if (width === 1280) await shot(page, "hostile-" + view);
    }
    await page.context().close();
  }
  const page = await signedIn(f, { viewport: { width: 1280, height: 800 } });
  // The whole name is the title, and a focused cell shows it all.
  const cell = page.locator("td.clip", { hasText: long }).first();
  assert.equal(await cell.getAttribute("title"), long);
  const tall = await cell.evaluate((td) => {
    const before = td.getBoundingClientRect().height;
    td.focus();
    return [before, td.getBoundingClientRect().height, document.activeElement === td];
  });
  assert.ok(tall[2] && tall[1] > tall[0] * 3, JSON.stringify(tall));
  // The override is shown, not obeyed, in Overview and Activity; the size stays beside the name.
  for (const view of ["overview", "activity"]) {
    await page.evaluate((v) => (location.hash = "#/" + v), view);
    const details = page.locator("td", { hasText: "gnp.exe" }).first();
    assert.equal(await details.textContent(), "/\\u202Egnp.exe · 121 KB");
    assert.equal(await details.locator("bdi").count(), 2);
  }
  await page.evaluate(() => (location.hash = "#/dashboard"));
  await page.locator(".pill.bad").waitFor();
  assert.equal(await page.locator(".pill.bad").textContent(), "Failed to connect"); // one "Failed"
  noProblems(page);
});

// Each view has its address: Back and Forward move between views, reload keeps the view.
fakeTest("views have addresses: back, forward and reload", {}, async (f) => {
  const page = await signedIn(f);
  await nav(page, "Activity");
  await page.locator("h1", { hasText: "Activity" }).waitFor();
  assert.equal(new URL(page.url()).hash, "#/activity");
  await nav(page, "Security");
  await page.locator("h1", { hasText: "Security" }).waitFor();
  await page.goBack();
  await page.locator("h1", { hasText: "Activity" }).waitFor();
  await page.goBack();
  await page.locator("h1", { hasText: "Overview" }).waitFor();
  await page.goForward();
  await page.locator("h1", { hasText: "Activity" }).waitFor();
  await page.reload();
  await page.locator("h1", { hasText: "Activity" }).waitFor();
  assert.equal(await page.locator("nav a[aria-current=page]").textContent(), "Activity");
  // An address opened directly, after signing in.
  const other = await openPage(browser, f.url + "/#/settings");
  await other.getByLabel("Password").fill(fake.PASSWORD);
  await other.keyboard.press("Enter");
  await other.locator("h1", { hasText: "Settings" }).waitFor();
  await other.evaluate(() => (location.hash = "#/nothing"));
  await other.locator("h1", { hasText: "Overview" }).waitFor();
  noProblems(page);
  noProblems(other);
});

// The keyboard: the focus survives redraws or moves where the action leads, a skip link, named
// per-row buttons and a polite live region.
fakeTest("keyboard: focus kept across redraws, skip link, row buttons named, live region", {}, async (f) => {
  const now = new Date().toISOString();
  f.world.blocked.push({ address: "10.0.0.7", level: 1, until: now }, { address: "10.0.0.8", level: 2, until: now });
  f.world.dashSessions.push({ id: "a/1", server: 2, protocol: "sftp", remote: "10.0.0.2:4000", user: "ann", since: now, bytes_up: 0, bytes_down: 0, files: 0 });
  const page = await signedIn(f);
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return el === document.body ? "body" : el.tagName + " " + (el.getAttribute("aria-label") || el.id || el.textContent.trim().slice(0, 40));
  });
  // After signing in the focus is in the view, not on the body.
  assert.equal(await focused(), "MAIN main");
  // The skip link is the first stop and leads to the view.
  await page.reload();
  await page.locator(".shell").waitFor();
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "A Skip to content");
  await page.keyboard.press("Enter");
  assert.equal(await focused(), "MAIN main");
  // Enter on a navigation link: the link keeps the focus in the new view.
  await page.locator("nav a", { hasText: "Settings" }).focus();
  await page.keyboard.press("Enter");
  await page.locator("h1", { hasText: "Settings" }).waitFor();
  assert.equal(await focused(), "A Settings");
  // Enter on "Add webhook": the focus goes to the new webhook's first field.
  await page.getByRole("button", { name: "Add webhook" }).focus();
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement === [...document.querySelectorAll(".hook-row")].pop().querySelector("input")), true);
  // Per-row buttons say which row.
  await nav(page, "Dashboard");
  await page.getByRole("button", { name: "Disconnect ann (10.0.0.2:4000)" }).waitFor();
  await page.getByRole("button", { name: "Unblock 10.0.0.7" }).waitFor();
  // Unblocking with the keyboard: the focus moves to the next row's button, not to the body.
  await page.getByRole("button", { name: "Unblock 10.0.0.7" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Unblock 10.0.0.7" }).waitFor({ state: "detached" });
  assert.equal(await focused(), "BUTTON Unblock 10.0.0.8");
  assert.deepEqual(f.world.blocked.map((b) => b.address), ["10.0.0.8"]);
  // A change of the counts is announced politely.
  const live = page.locator("[aria-live=polite]");
  assert.equal(await live.getAttribute("role"), "status");
  f.world.dashSessions.push({ id: "a/2", server: 2, protocol: "ftp", remote: "10.0.0.3:4000", user: "bob", since: now, bytes_up: 0, bytes_down: 0, files: 0 });
  await page.locator("[aria-live=polite]", { hasText: "Connected now: 2." }).waitFor();
  // A poll that rebuilds the session rows keeps the focus on the same button.
  await page.getByRole("button", { name: "Disconnect ann (10.0.0.2:4000)" }).focus();
  f.world.dashSessions.push({ id: "a/3", server: 2, protocol: "ftp", remote: "10.0.0.4:4000", user: "cy", since: now, bytes_up: 0, bytes_down: 0, files: 0 });
  await page.locator("[aria-live=polite]", { hasText: "Connected now: 3." }).waitFor();
  assert.equal(await focused(), "BUTTON Disconnect ann (10.0.0.2:4000)");
  // Remove buttons name their entry.
  await nav(page, "Servers");
  await page.getByRole("button", { name: "Remove server 2" }).waitFor();
  await nav(page, "Accounts");
  await page.getByRole("button", { name: "Remove account ann" }).waitFor();
  noProblems(page);
});

// axe-core finds nothing in any view, light and dark, with data in every table.
fakeTest("accessibility: no axe violation in any view, light and dark", {}, async (f) => {
  const now = new Date().toISOString();
  f.addEntry("login_failed", { proto: "ftp", user: "eve", remote: "10.0.0.9:5000" }, "WARN");
  f.world.blocked.push({ address: "10.0.0.9", level: 1, until: now });
  f.world.dashSessions.push({ id: "a/1", server: 2, protocol: "sftp", remote: "10.0.0.2:4000", user: "ann", since: now, bytes_up: 0, bytes_down: 0, files: 0 });
  f.world.files.push({ time: now, event: "upload", user: "ann", path: "/a", bytes: 5 });
  f.world.webhooks.push({ time: now, event: "upload", host: "hooks.example", ok: true, status: 200 });
  f.world.tokens.push({ id: "t1", label: "backup", scope: "read", created: now });
  for (const colorScheme of ["light", "dark"]) {
    const page = await openPage(browser, f.url, { colorScheme });
    await page.getByLabel("Password").waitFor();
    assert.deepEqual(await axeViolations(page), [], colorScheme + " sign-in");
    await page.getByLabel("Password").fill(fake.PASSWORD);
    await page.keyboard.press("Enter");
    await page.locator(".shell").waitFor();
    for (const v of ["overview", "dashboard", "servers", "accounts", "security", "activity", "settings"]) {
      await page.evaluate((r) => (location.hash = "#/" + r), v);
      await page.locator("tbody tr, .server-row, .account-row").first().waitFor();
      if (v === "dashboard") await page.locator(".card .value", { hasText: "1" }).first().waitFor();
      assert.deepEqual(await axeViolations(page), [], colorScheme + " " + v);
    }
    noProblems(page);
    await page.context().close();
  }
});

// On a long view the save bar stays in sight with its outcome; a refusal marks the fields it is
// about ("Server 2 · Port ...") and brings the first of them into view.
fakeTest("saving: the sticky save bar shows the outcome, the first faulty field is shown and marked", {}, async (f) => {
  for (let i = 0; i < 7; i++) f.world.config.servers.push({ protocol: "sftp", bind: "0.0.0.0", port: 3000 + i });
  const page = await signedIn(f, { viewport: { width: 1280, height: 700 } });
  await nav(page, "Servers");
  const bar = page.locator(".savebar");
  const inView = (loc) => loc.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight && r.height > 0;
  });
  // At the top of a view several screens long, the bar is in sight.
  assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > 2 * window.innerHeight));
  assert.equal(await inView(bar), true);
  await page.getByLabel("Port", { exact: true }).nth(1).fill("70000");
  await page.getByLabel("Port", { exact: true }).nth(9).fill("0");
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.getByRole("button", { name: "Save and apply" }).click();
  const outcome = page.locator(".savebar .outcome");
  await outcome.waitFor();
  // The notice keeps the server's full text, in sight.
  assert.equal(await outcome.textContent(), "servers[1].port: 70000 is outside 1-65535\nservers[9].port: 0 is outside 1-65535");
  assert.equal(await inView(outcome), true);
  // Each line at its field, the first field focused and in sight.
  const second = page.locator("[data-path='servers[1].port']");
  assert.equal(await second.getAttribute("aria-invalid"), "true");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-path")), "servers[1].port");
  assert.equal(await inView(second), true);
  assert.deepEqual(await page.locator(".field-error").allTextContents(), ["Server 2 · Port: 70000 is outside 1-65535", "Server 10 · Port: 0 is outside 1-65535"]);
  assert.equal(await page.evaluate(() => document.getElementById(document.activeElement.getAttribute("aria-describedby")).textContent), "Server 2 · Port: 70000 is outside 1-65535");
  await shot(page, "save-refused");
  // Mended and saved from the bottom: "Saved" is in sight, the marks are gone.
  await second.fill("2999");
  await page.getByLabel("Port", { exact: true }).nth(9).fill("3999");
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.getByRole("button", { name: "Save and apply" }).click();
  await page.locator(".savebar .outcome.good", { hasText: "Saved. The servers restarted with the new settings." }).waitFor();
  assert.equal(await inView(page.locator(".savebar .outcome")), true);
  assert.equal(await page.locator("[aria-invalid=true]").count(), 0);
  // In Vietnamese, the field's message is translated with the entry named.
  await page.getByLabel("Port", { exact: true }).nth(1).fill("70000");
  await nav(page, "Settings");
  await page.getByLabel("Language").selectOption("vi");
  await page.getByRole("button", { name: "Lưu và áp dụng" }).click();
  await page.locator(".savebar .outcome", { hasText: "servers[1].port" }).waitFor();
  await nav(page, "Máy chủ");
  assert.deepEqual(await page.locator(".field-error").allTextContents(), ["Máy chủ 2 · Cổng: 70000 nằm ngoài khoảng 1-65535"]);
  noProblems(page);
});

fakeTest("dashboard: cards, disconnect, a session that ended, and its poll stops when left", {}, async (f) => {
  const now = new Date().toISOString();
  f.world.dashSessions.push(
    { id: "a/1", server: 2, protocol: "sftp", remote: "10.0.0.2:4000", user: "ann", since: now, bytes_up: 2048, bytes_down: 0, files: 1 },
    { id: "b2", server: 0, protocol: "ftp", remote: "10.0.0.3:4001", user: "", since: now, bytes_up: 0, bytes_down: 0, files: 0 },
  );
  f.world.files.push({ time: now, event: "upload", protocol: "sftp", user: "ann", path: "/in/a.bin", bytes: 1536 });
  f.world.files.push({ time: now, event: "rename", protocol: "sftp", user: "ann", path: "/x", target: "/y" });
  f.world.files.push({ time: now, event: "upload_failed", protocol: "ftp", user: "ann", path: "/z" });
  f.world.blocked.push({ address: "10.9.9.9", until: now, level: 2 });
  f.world.webhooks.push({ time: now, event: "upload", host: "hooks.example", ok: true, status: 204, attempts: 1 });
  f.world.webhooks.push({ time: now, event: "upload", host: "hooks.example", ok: false, attempts: 1 });
  const page = await signedIn(f);
  await nav(page, "Dashboard");
  const card = (caption) => page.locator(".card", { hasText: caption });
  await card("Connected now").locator(".value", { hasText: "2" }).waitFor();
  assert.equal(await card("Connected now").locator(".sub").textContent(), "SFTP 1 · FTP 1");
  assert.equal(await card("Uploads").locator(".sub").textContent(), "1.5 KB");
  assert.equal(await card("Errors").getAttribute("class"), "card bad");
  const people = page.locator("section", { hasText: "Connected people" }).locator("tbody tr");
  assert.match(await people.nth(0).textContent(), /ann.*SFTP.*10\.0\.0\.2:4000.*↑ 2\.0 KB · 1 file/);
  assert.match(await people.nth(1).textContent(), /signing in….*FTP/);
  const files = page.locator("section", { hasText: "Recent file activity" }).locator("tbody tr");
  assert.match(await files.nth(0).textContent(), /Upload.*ann\/in\/a\.bin1\.5 KB/);
  assert.match(await files.nth(1).textContent(), /Renamed.*\/x → \/y$/);
  assert.match(await page.locator("section", { hasText: "Blocked addresses" }).textContent(), /10\.9\.9\.9level 2until/);
  await page.locator(".pill", { hasText: "Delivered (204)" }).waitFor();
  await page.locator(".pill", { hasText: "Failed: no answer" }).waitFor();
  await shot(page, "dashboard-light");

  const questions = [];
  page.onDialog = (d) => {
    questions.push(d.message());
    d.accept();
  };
  // A session that has ended meanwhile: the message shows and the button comes back.
  f.world.dashSessions.splice(1, 1);
  await people.nth(1).getByRole("button", { name: "Disconnect" }).click();
  await page.locator(".banner", { hasText: "no such session; it may have ended already" }).waitFor();
  assert.equal(questions[0], "Disconnect a client that has not signed in (10.0.0.3:4001)? A transfer in progress is cut off.");
  await page.waitForTimeout(2500);
  assert.equal(await people.count(), 1);
  await people.nth(0).getByRole("button", { name: "Disconnect" }).click();
  assert.equal(questions[1], "Disconnect ann (10.0.0.2:4000)? A transfer in progress is cut off.");
  await page.locator(".empty", { hasText: "Nobody is connected." }).waitFor({ timeout: 5000 });
  assert.ok(f.world.requests.includes("POST /api/sessions/a%2F1/disconnect"), "the id is sent as one path segment");

  await nav(page, "Overview");
  const before = f.world.requests.filter((r) => r === "GET /api/dashboard").length;
  await page.waitForTimeout(4500);
  assert.equal(f.world.requests.filter((r) => r === "GET /api/dashboard").length, before);
  noProblems(page);
});

// The traffic chart is drawn from the dashboard's own poll: a session whose upload counter grows
// by 2 MiB between polls makes about 1 MB/s up and nothing down.
fakeTest("dashboard: traffic chart of rates and sessions, summarised for screen readers, both languages and themes", {}, async (f) => {
  let up = 0;
  const session = { id: "a/1", server: 2, protocol: "sftp", remote: "10.0.0.2:4000", user: "ann", since: new Date().toISOString(), bytes_down: 0, files: 0 };
  Object.defineProperty(session, "bytes_up", { enumerable: true, get: () => (up += 2 * 1024 * 1024) });
  f.world.dashSessions.push(session);
  const strokes = {};
  for (const [locale, colorScheme] of [["en-GB", "light"], ["vi-VN", "dark"]]) {
    const page = await signedIn(f, { locale, colorScheme });
    const en = locale === "en-GB";
    await nav(page, en ? "Dashboard" : "Bảng điều khiển");
    const panel = page.locator("section.panel", { has: page.locator(".traffic") });
    assert.equal(await panel.locator("h2").textContent(), en ? "Traffic, last 10 minutes" : "Lưu lượng, 10 phút gần nhất");
    const rates = panel.locator("svg.chart-svg").nth(0);
    const people = panel.locator("svg.chart-svg").nth(1);
    // Before a second poll there is nothing to compare with.
    await page.waitForFunction(() => document.querySelectorAll(".traffic svg[aria-label]").length === 2);
    // Then an upload rate, a download line at zero and one session.
    await page.waitForFunction(() => / L/.test(document.querySelector(".traffic .line.up").getAttribute("d")));
    const label = await rates.getAttribute("aria-label");
    if (en) assert.match(label, /^Traffic over the last 10 minutes: now (1\.0 MB|\d{3,4} KB)\/s up and 0 B\/s down; at most (1\.0 MB|\d{3,4} KB)\/s up and 0 B\/s down\.$/);
    else assert.match(label, /^Lưu lượng trong 10 phút gần nhất: hiện tải lên (1,0 MB|[\d.]{3,5} KB)\/giây, tải xuống 0 B\/giây; /);
    assert.equal(await rates.getAttribute("role"), "img");
    assert.equal(await people.getAttribute("aria-label"), en ? "Sessions over the last 10 minutes: now 1, at most 1." : "Phiên kết nối trong 10 phút gần nhất: hiện có 1, nhiều nhất 1.");
    // The download line lies on the bottom edge; the session count is held as steps at the top.
    assert.match(await panel.locator(".line.down").getAttribute("d"), /^M[\d.]+ 100 L[\d.]+ 100/);
    assert.match(await panel.locator(".line.sessions").getAttribute("d"), /^M[\d.]+ 0 H[\d.]+ V0/);
    assert.match(await panel.locator(".chart-top").nth(0).textContent(), en ? /^(1\.0|2\.0) MB\/s$/ : /^(1,0|2,0) MB\/giây$/);
    assert.deepEqual(await panel.locator(".chart-span").nth(0).locator("span").allTextContents(), en ? ["10 minutes ago", "now"] : ["10 phút trước", "bây giờ"]);
    strokes[colorScheme] = await panel.locator(".line.up").evaluate((el) => getComputedStyle(el).stroke);
    assert.deepEqual(await axeViolations(page), [], colorScheme + " dashboard with its chart");
    await shot(page, "dashboard-traffic-" + colorScheme);
    noProblems(page);
    await page.context().close();
  }
  assert.deepEqual(strokes, { light: "rgb(11, 107, 203)", dark: "rgb(90, 167, 240)" });
});

fakeTest("security: unblock an address, limits and multiplier fields", {}, async (f) => {
  f.world.blocked.push({ address: "10.1.1.1", until: new Date(Date.now() + 6e5).toISOString(), level: 1 });
  const page = await signedIn(f);
  await nav(page, "Security");
  const row = page.locator("section", { hasText: "Blocked addresses" }).locator("tbody tr");
  await row.first().waitFor();
  assert.match(await row.first().textContent(), /10\.1\.1\.1level 1until/);
  await row.first().getByRole("button", { name: "Unblock" }).click();
  await page.locator(".empty", { hasText: "No address is blocked." }).waitFor();

  const limit = page.getByLabel("Connections at once", { exact: true });
  const multiplier = page.getByLabel("Repeat ban lasts this many times longer (1 = same length)");
  await limit.fill("-5");
  await multiplier.fill("0");
  await page.getByLabel("Only these may connect").fill("10.0.0.0/8, 192.168.1.7\n\n ::1 ");
  assert.equal(await page.locator(".dirty-mark").textContent(), "Unsaved changes");
  // Numbers below a field's least are refused in the field: nothing is sent (-5 would be 0,
  // "no limit"), and the first of them (the multiplier, above) gets the focus.
  const puts = () => f.world.requests.filter((r) => r === "PUT /api/config").length;
  await page.getByRole("button", { name: "Save and apply" }).click();
  await page.locator(".savebar .outcome", { hasText: "Correct the marked fields first." }).waitFor();
  assert.equal(puts(), 0);
  assert.equal(await limit.getAttribute("aria-invalid"), "true");
  assert.deepEqual(await page.locator(".field-error").allTextContents(), ["Enter a whole number from 1 up.", "Enter a whole number from 0 up."]);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Repeat ban lasts this many times longer (1 = same length)");
  await limit.fill("");
  await multiplier.fill("1");
  assert.equal(await page.locator(".field-error").count(), 0);
  await page.getByRole("button", { name: "Save and apply" }).click();
  await page.locator(".savebar .outcome.good", { hasText: "Saved. The servers restarted with the new settings." }).waitFor();
  const sec = f.world.lastPut.security;
  assert.equal(sec.max_connections, 0);
  assert.equal(sec.ban_escalation.ban_multiplier, 1);
  assert.deepEqual(sec.allow, ["10.0.0.0/8", "192.168.1.7", "::1"]);
  assert.equal(await page.getByLabel("Connections at once", { exact: true }).getAttribute("placeholder"), "no limit");
  assert.equal(await page.getByLabel("Connections at once", { exact: true }).inputValue(), "");
  await shot(page, "security-light");
  noProblems(page);
});

// After a failed start the server at fault is marked; removing it and saving drops the old error
// and offers to start with the new settings.
fakeTest("a failed start: the server at fault is marked, a save without it clears the error and offers Start servers", {}, async (f) => {
  f.world.running = false;
  f.world.startError = "ftp server on 0.0.0.0:2121: listen tcp: address already in use";
  const page = await signedIn(f);
  const rows = page.locator("section", { hasText: "Servers" }).locator("tbody tr");
  await page.locator(".banner", { hasText: f.world.startError }).waitFor();
  await rows.nth(2).waitFor();
  assert.deepEqual(await rows.locator(".pill").allTextContents(), ["Could not start", "Stopped", "Stopped"]);
  assert.equal(await rows.nth(0).getAttribute("class"), "failed");
  // The faulty server removed and the change saved: nothing was started, so the error is old.
  await nav(page, "Servers");
  await page.getByRole("button", { name: "Remove server 1" }).click();
  await page.getByRole("button", { name: "Save and apply" }).click();
  const outcome = page.locator(".savebar .outcome");
  await outcome.locator("text=Saved. The servers are stopped.").waitFor();
  assert.equal(await outcome.getAttribute("class"), "outcome notice-banner good");
  await nav(page, "Overview");
  await rows.nth(1).waitFor();
  assert.equal(await rows.count(), 2);
  assert.deepEqual(await rows.locator(".pill").allTextContents(), ["Stopped", "Stopped"]);
  // A poll later the old error is still gone.
  const polls = f.world.requests.filter((r) => r === "GET /api/status").length;
  for (let i = 0; i < 100 && f.world.requests.filter((r) => r === "GET /api/status").length < polls + 2; i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(f.world.requests.filter((r) => r === "GET /api/status").length >= polls + 2);
  assert.equal(await page.locator(".banner", { hasText: "address already in use" }).count(), 0);
  assert.equal(await page.locator(".panel.state .dot").getAttribute("class"), "dot");
  // Started from the overview while another server's port is taken: that one is marked.
  f.world.startError = "sftp server on 0.0.0.0:2222: listen tcp: address already in use";
  await page.getByRole("button", { name: "Start servers" }).click();
  await page.locator(".banner", { hasText: f.world.startError }).waitFor();
  assert.deepEqual(await rows.locator(".pill").allTextContents(), ["Stopped", "Could not start"]);
  // In Vietnamese, the start offered by the save bar: it fails and is offered again, then works.
  await nav(page, "Settings");
  await page.getByLabel("Language").selectOption("vi");
  await nav(page, "Máy chủ");
  await page.getByRole("button", { name: "Lưu và áp dụng" }).click();
  await outcome.locator("text=Đã lưu. Máy chủ đang dừng.").waitFor();
  await page.locator(".savebar").getByRole("button", { name: "Khởi động máy chủ" }).click();
  await outcome.locator("text=Không khởi động được máy chủ:").waitFor();
  assert.equal(await outcome.getAttribute("class"), "outcome notice-banner bad");
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("outcome")), true);
  f.world.startError = "";
  await page.locator(".savebar").getByRole("button", { name: "Khởi động máy chủ" }).click();
  await outcome.locator("text=Máy chủ đang chạy.").waitFor();
  await nav(page, "Tổng quan");
  await page.locator(".state-label", { hasText: "Đang chạy" }).waitFor();
  assert.equal(await page.locator(".banner", { hasText: "address already in use" }).count(), 0);
  noProblems(page);
});

fakeTest("webhooks: a changed URL says at once that the saved secret is dropped", {}, async (f) => {
  const page = await signedIn(f);
  await nav(page, "Settings");
  const url = page.getByLabel("URL", { exact: true });
  const secret = page.getByLabel("Secret", { exact: true });
  const note = page.locator(".hook-row .drop-note");
  assert.equal(await note.textContent(), "");
  assert.equal(await secret.getAttribute("placeholder"), "unchanged");
  await url.press("End");
  await url.pressSequentially("2");
  assert.equal(await note.textContent(), "A new URL drops the saved secret. Enter it again to keep the calls signed.");
  assert.equal(await secret.getAttribute("placeholder"), "none");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-path")), "hooks[0].url", "typing keeps the focus");
  // A new secret typed: nothing is dropped that is not replaced.
  await secret.fill("new");
  assert.equal(await note.textContent(), "");
  await secret.fill("");
  assert.notEqual(await note.textContent(), "");
  // Back to the saved address: the secret follows it again.
  await url.fill("https://hooks.example/in");
  assert.equal(await note.textContent(), "");
  assert.equal(await secret.getAttribute("placeholder"), "unchanged");
  // Saved with a new address, as the note said: the secret is gone.
  await url.fill("https://hooks.example/new");
  await page.getByLabel("Language").selectOption("vi");
  assert.equal(await note.textContent(), "Đổi URL sẽ bỏ khóa bí mật đã lưu. Hãy nhập lại để các lần gọi vẫn được ký.");
  await page.getByRole("button", { name: "Lưu và áp dụng" }).click();
  await page.locator(".savebar .outcome.good").waitFor();
  assert.deepEqual(f.world.secrets, {});
  assert.equal(await note.textContent(), "");
  assert.equal(await page.getByLabel("Khóa bí mật", { exact: true }).getAttribute("placeholder"), "không có");
  assert.deepEqual(await axeViolations(page), []);
  noProblems(page);
});

fakeTest("servers: new ports, protocol switch drops TLS settings, refusal shown line by line in Vietnamese", {}, async (f) => {
  const page = await signedIn(f, { locale: "vi-VN" });
  await nav(page, "Máy chủ");
  await page.getByRole("button", { name: "Thêm máy chủ" }).click();
  await page.getByRole("button", { name: "Thêm máy chủ" }).click();
  const ports = await page.getByLabel("Cổng", { exact: true }).evaluateAll((els) => els.map((e) => e.value));
  assert.deepEqual(ports, ["2121", "2990", "2222", "2223", "2224"]);

  // The FTPS server: set a certificate, then switch to SFTP.
  const ftps = page.locator("section.panel").nth(2);
  await ftps.locator("summary").click();
  await ftps.getByLabel("Tệp chứng chỉ").fill("/etc/cert.pem");
  await ftps.getByLabel("Giao thức").selectOption("sftp");
  await page.getByLabel("Cổng", { exact: true }).nth(0).fill("0");
  await page.getByLabel("Cổng", { exact: true }).nth(1).fill("70000");
  await page.getByRole("button", { name: "Lưu và áp dụng" }).click();
  const notice = page.locator(".savebar .outcome");
  await notice.waitFor();
  assert.equal(await notice.textContent(), "servers[0].port: 0 nằm ngoài khoảng 1-65535\nservers[1].port: 70000 nằm ngoài khoảng 1-65535");
  const sent = f.world.lastPut.servers[1];
  assert.equal(sent.protocol, "sftp");
  for (const k of ["tls_mode", "cert_file", "key_file", "passive_ports", "public_host"]) assert.equal(k in sent, false, k);
  // The refused draft stays as it was, still unsaved.
  assert.equal(await page.getByLabel("Cổng", { exact: true }).nth(1).inputValue(), "70000");
  assert.equal(await page.locator(".dirty-mark").textContent(), "Có thay đổi chưa lưu");
  await shot(page, "servers-refused-vi");
  noProblems(page);
});

fakeTest("a refusal with a line the patterns know and one they do not", {}, async (f) => {
  f.world.config.commands.push({ name: "scan", events: ["upload"], path: "/bin/true" });
  const page = await signedIn(f, { locale: "vi-VN" });
  await nav(page, "Cài đặt");
  await page.getByLabel("Chương trình (đường dẫn đầy đủ)").fill("scan.sh");
  await nav(page, "Tài khoản");
  await page.getByLabel("Thư mục riêng").fill("/etc");
  await page.getByRole("button", { name: "Lưu và áp dụng" }).click();
  await page.locator(".savebar .outcome").waitFor();
  assert.equal(
    await page.locator(".savebar .outcome").textContent(),
    'users[0].home: "/etc" phải là một thư mục nằm dưới root\ncommands[0].path: "scan.sh" the dog ate it',
  );
  noProblems(page);
});

fakeTest("accounts: new ones need a password, renamed ones too, permissions", {}, async (f) => {
  const page = await signedIn(f);
  await nav(page, "Accounts");
  assert.equal(await page.getByLabel("Password").first().getAttribute("placeholder"), "unchanged");
  await page.getByLabel("Account name").first().fill("anna");
  assert.equal(await page.getByLabel("Password").first().getAttribute("placeholder"), "required");
  await page.getByLabel("Account name").first().fill("ann");
  await page.getByRole("button", { name: "Add account" }).click();
  const panel = page.locator("section.panel").nth(1);
  await panel.getByLabel("Account name").fill("carol");
  assert.equal(await panel.getByLabel("Password").getAttribute("placeholder"), "required");
  assert.equal(await panel.getByLabel("Download").isChecked(), true);
  assert.equal(await panel.getByLabel("List").isChecked(), true);
  await panel.getByLabel("Upload").check();
  await panel.getByLabel("Download").uncheck();
  await page.getByRole("button", { name: "Save and apply" }).click();
  await page.locator(".savebar .outcome", { hasText: 'account "carol" is new and needs a password' }).waitFor();
  assert.deepEqual(f.world.lastPut.users[1].permissions, ["list", "write"]);
  await page.locator("section.panel").nth(1).getByLabel("Password").fill("pw");
  await page.getByRole("button", { name: "Save and apply" }).click();
  await page.locator(".savebar .outcome.good", { hasText: "Saved." }).waitFor();
  assert.equal(await page.locator("section.panel").nth(1).getByLabel("Password").getAttribute("placeholder"), "unchanged");
  await shot(page, "accounts-light");
  noProblems(page);
});

// Public keys as ssh-keygen wrote them, with the fingerprints `ssh-keygen -l` printed.
const ED25519_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOrfAhMs4ibhqvjsZc282reSGXB61RohIfBfv2kAcbOE ed25519@example";
const ED25519_FP = "SHA256:ZEDTUyi+DAQyZqdI5Ogt1DJNWfhpZyquHuqceVabSnM";
const ECDSA_KEY =
  "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBJ8liGd08WkG+Jf5vr53oQPTvKsytPlPTYs1XNHTVZajeHT4sFRU/lpMrDbBmY+ZZFYJIAx+/n66J+En6WaT66E= my laptop";
const ECDSA_FP = "SHA256:/97yQ80zdzfLB+rkyJWhTjKQow6vCOywF2q7ohnSTMM";

fakeTest("accounts: SSH keys pasted, shown with type, fingerprint and comment, removed", {}, async (f) => {
  const page = await signedIn(f);
  await nav(page, "Accounts");
  const panel = page.locator("section.panel").first();
  await panel.locator(".keys", { hasText: "none; the password signs in." }).waitFor();
  await panel.getByLabel("Add keys (one per line, as in a .pub file)").fill(ED25519_KEY + "\n\n  " + ECDSA_KEY + "  \n");
  await page.getByRole("button", { name: "Save and apply" }).click();
  await page.locator(".savebar .outcome.good", { hasText: "Saved." }).waitFor();
  assert.deepEqual(f.world.lastPut.users[0].public_keys, [ED25519_KEY, ECDSA_KEY]);
  const rows = page.locator("section.panel").first().locator(".key-row");
  assert.equal(await rows.count(), 2);
  assert.deepEqual(await rows.nth(0).locator("span, code").allTextContents(), ["ED25519", ED25519_FP, "ed25519@example"]);
  assert.deepEqual(await rows.nth(1).locator("span, code").allTextContents(), ["ECDSA 256", ECDSA_FP, "my laptop"]);
  await shot(page, "accounts-keys");
  // The paste field starts empty again; removing a key and saving sends the rest.
  assert.equal(await page.getByLabel("Add keys (one per line, as in a .pub file)").inputValue(), "");
  await rows.nth(0).getByRole("button", { name: "Remove" }).click();
  assert.equal(await page.locator("section.panel").first().locator(".key-row").count(), 1);
  await page.getByRole("button", { name: "Save and apply" }).click();
  await page.locator(".savebar .outcome.good", { hasText: "Saved." }).waitFor();
  assert.deepEqual(f.world.lastPut.users[0].public_keys, [ECDSA_KEY]);
  // The account panel stays whole: the account itself was not removed.
  assert.equal(await page.getByLabel("Account name").first().inputValue(), "ann");
  noProblems(page);

  const vi = await signedIn(f, { locale: "vi-VN" });
  await nav(vi, "Tài khoản");
  const viPanel = vi.locator("section.panel").first();
  await viPanel.locator(".keys", { hasText: "Khóa SSH cho SFTP:" }).waitFor();
  assert.equal(await viPanel.locator(".key-row").getByRole("button").textContent(), "Gỡ bỏ");
  await viPanel.getByLabel("Thêm khóa (mỗi dòng một khóa, như trong tệp .pub)").waitFor();
  noProblems(vi);
});

fakeTest("settings: webhook secret kept and cleared, command arguments, log hint, tokens", {}, async (f) => {
  const page = await signedIn(f);
  await nav(page, "Settings");
  assert.equal(await page.getByLabel("Secret").getAttribute("placeholder"), "unchanged");
  await page.getByRole("button", { name: "Save and apply" }).click();
  await page.locator(".savebar .outcome.good").waitFor();
  assert.equal(f.world.secrets["https://hooks.example/in"], "s3cret");

  await page.getByRole("button", { name: "Clear secret" }).click();
  assert.equal(await page.getByLabel("Secret").getAttribute("placeholder"), "none");
  await page.getByRole("button", { name: "Add command" }).click();
  await page.getByLabel("Name").fill("scan");
  await page.getByLabel("Events", { exact: true }).nth(1).fill("upload, , login_failed,");
  await page.getByLabel("Program (full path)").fill("/usr/local/bin/scan");
  await page.getByLabel("Arguments (one per line; {path} {user} {ip} {event} {protocol} {size} {target} {reason} {error})").fill("--file\n{path}\na b\n");
  await page.getByLabel("Timeout (seconds, max 300)").fill("900");
  await page.getByLabel("Also send the event as JSON on stdin").check();
  await page.getByLabel("Keep the activity log on disk").uncheck();
  await page.locator(".hint", { hasText: "Only the latest 5000 events are kept" }).waitFor();
  assert.equal(await page.getByLabel("Keep events for (days)").isDisabled(), true);
  await page.getByRole("button", { name: "Save and apply" }).click();
  await page.locator(".savebar .outcome.good").waitFor();
  assert.equal(f.world.secrets["https://hooks.example/in"], undefined);
  assert.deepEqual(f.world.lastPut.commands[0], {
    name: "scan",
    events: ["upload", "login_failed"],
    path: "/usr/local/bin/scan",
    args: ["--file", "{path}", "a b", ""],
    timeout_seconds: 300,
    stdin: true,
  });
  assert.equal(f.world.lastPut.log.save, false);

  // Tokens: an empty label is refused, a token is shown once, then revoked.
  await page.getByRole("button", { name: "Create token" }).click();
  await page.locator(".tokens .banner", { hasText: "give the token a label" }).waitFor();
  await page.getByLabel("Label", { exact: true }).fill("x".repeat(80));
  assert.equal((await page.getByLabel("Label", { exact: true }).inputValue()).length, 64);
  await page.getByLabel("Label", { exact: true }).fill("nightly <backup>");
  await nav(page, "Overview");
  await nav(page, "Settings");
  assert.equal(await page.getByLabel("Label", { exact: true }).inputValue(), "nightly <backup>");
  await page.getByLabel("Access").selectOption("full");
  await page.getByRole("button", { name: "Create token" }).click();
  const token = page.locator(".tokens .token");
  await token.waitFor();
  assert.match(await token.textContent(), /^twk_[0-9a-f]{64}$/);
  assert.match(await page.locator(".tokens tbody tr").first().textContent(), /nightly <backup>Full access.*never/);
  await shot(page, "settings-token-light");
  await page.getByRole("button", { name: "I have copied it" }).click();
  assert.equal(await token.count(), 0);
  await nav(page, "Overview");
  await nav(page, "Settings");
  assert.equal(await page.locator(".tokens .token").count(), 0);
  let question = "";
  page.onDialog = (d) => {
    question = d.message();
    d.accept();
  };
  await page.getByRole("button", { name: "Revoke" }).click();
  await page.locator(".tokens .empty", { hasText: "No tokens yet." }).waitFor();
  assert.equal(question, 'Revoke the token "nightly <backup>"? Scripts that use it stop working at once.');
  noProblems(page);
});

fakeTest("language: chosen in settings, kept after a reload, automatic follows the browser", {}, async (f) => {
  const page = await signedIn(f, { locale: "vi-VN" });
  await page.locator("h1", { hasText: "Tổng quan" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), "vi");
  await nav(page, "Cài đặt");
  // Chosen with the keyboard (Automatic, English, Tiếng Việt): the select keeps the focus
  // through the redraw in the other language.
  await page.getByLabel("Ngôn ngữ").selectOption("vi");
  await page.getByLabel("Ngôn ngữ").focus();
  await page.keyboard.press("ArrowUp");
  await page.locator("h1", { hasText: "Settings" }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("tw-lang")), "en");
  assert.equal(await page.evaluate(() => document.activeElement.closest("label").textContent.startsWith("Language")), true);
  await page.reload();
  await page.locator("h1", { hasText: "Settings" }).waitFor(); // the reload keeps the view
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  await page.getByLabel("Language").selectOption("auto");
  await page.locator("h1", { hasText: "Cài đặt" }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("tw-lang")), null);
  noProblems(page);
});

fakeTest("appearance: light or dark chosen in settings beside automatic, kept after a reload", {}, async (f) => {
  const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const LIGHT = "rgb(245, 246, 248)";
  const DARK = "rgb(21, 23, 26)";
  // A system in dark: automatic is dark, Light overrides it.
  const page = await signedIn(f, { colorScheme: "dark" });
  assert.equal(await background(page), DARK);
  await nav(page, "Settings");
  const choice = page.getByLabel("Appearance");
  assert.equal(await choice.inputValue(), "auto");
  assert.deepEqual(await choice.locator("option").allTextContents(), ["Automatic", "Light", "Dark"]);
  await choice.selectOption("light");
  assert.equal(await background(page), LIGHT);
  assert.equal(await page.evaluate(() => localStorage.getItem("tw-theme")), "light");
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), "light");
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "light");
  await page.reload();
  await page.locator("h1", { hasText: "Settings" }).waitFor();
  assert.equal(await background(page), LIGHT);
  assert.equal(await page.getByLabel("Appearance").inputValue(), "light");
  // Dark chosen, in Vietnamese; the view passes axe-core in it.
  await page.getByLabel("Appearance").selectOption("dark");
  await page.getByLabel("Language").selectOption("vi");
  await page.getByLabel("Giao diện").waitFor();
  assert.deepEqual(await page.getByLabel("Giao diện").locator("option").allTextContents(), ["Tự động", "Sáng", "Tối"]);
  assert.equal(await background(page), DARK);
  assert.deepEqual(await axeViolations(page), []);
  // Automatic again: the key is gone and the system's dark rules.
  await page.getByLabel("Giao diện").selectOption("auto");
  assert.equal(await page.evaluate(() => localStorage.getItem("tw-theme")), null);
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
  assert.equal(await background(page), DARK);
  // Automatic follows the system when it changes; a choice made does not.
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
  assert.equal(await background(page), LIGHT);
  await page.getByLabel("Giao diện").selectOption("dark");
  await page.emulateMedia({ colorScheme: "dark" });
  await page.emulateMedia({ colorScheme: "light" });
  assert.equal(await background(page), DARK);
  noProblems(page);
  await page.context().close();
  // A system in light with Dark kept from before.
  const light = await openPage(browser, null, { colorScheme: "light" });
  await light.goto(f.url);
  await light.evaluate(() => localStorage.setItem("tw-theme", "dark"));
  await light.reload();
  await light.getByLabel("Password").waitFor();
  assert.equal(await background(light), DARK);
  noProblems(light);
  await light.context().close();
});

fakeTest("passwords and secrets can be shown; a new token has a copy button", {}, async (f) => {
  const page = await openPage(browser, f.url);
  // The sign-in password: shown, hidden, and still named "Password" alone.
  const pw = page.getByLabel("Password", { exact: true });
  await pw.fill(fake.PASSWORD);
  const reveal = page.getByRole("button", { name: "Show" });
  assert.equal(await reveal.getAttribute("title"), "Show the password");
  await reveal.click();
  assert.equal(await pw.getAttribute("type"), "text");
  assert.equal(await page.getByRole("button", { name: "Hide" }).getAttribute("title"), "Hide the password");
  await page.getByRole("button", { name: "Hide" }).click();
  assert.equal(await pw.getAttribute("type"), "password");
  await pw.press("Enter");
  await page.locator(".shell").waitFor();
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  // An account's password and a webhook's secret, in Vietnamese.
  await nav(page, "Settings");
  await page.getByLabel("Language").selectOption("vi");
  await nav(page, "Tài khoản");
  const accountPw = page.getByLabel("Mật khẩu", { exact: true });
  await accountPw.fill("new pass");
  await page.locator(".account-row").getByRole("button", { name: "Hiện" }).click();
  assert.equal(await accountPw.getAttribute("type"), "text");
  assert.equal(await accountPw.inputValue(), "new pass");
  assert.equal(await page.locator(".account-row").getByRole("button", { name: "Ẩn" }).getAttribute("title"), "Ẩn mật khẩu");
  await nav(page, "Cài đặt");
  const secret = page.getByLabel("Khóa bí mật", { exact: true });
  await secret.fill("s3");
  const showSecret = page.locator(".hook-row").getByRole("button", { name: "Hiện" });
  assert.equal(await showSecret.getAttribute("title"), "Hiện khóa bí mật");
  await showSecret.click();
  assert.equal(await secret.getAttribute("type"), "text");
  // A new token: copied with its button.
  await page.getByLabel("Ngôn ngữ").selectOption("en");
  await page.getByLabel("Label", { exact: true }).fill("backup");
  await page.getByRole("button", { name: "Create token" }).click();
  const token = page.locator(".tokens .token");
  await token.waitFor();
  await page.locator(".tokens .banner").getByRole("button", { name: "Copy" }).click();
  await page.locator(".tokens .banner").getByRole("button", { name: "Copied", exact: true }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await token.textContent());
  assert.deepEqual(await axeViolations(page), []);
  noProblems(page);
});

fakeTest("leaving with unsaved changes asks first", {}, async (f) => {
  const page = await signedIn(f);
  await nav(page, "Servers");
  await page.getByLabel("Shared folder").fill("/srv/other");
  let kind = "";
  page.onDialog = (d) => {
    kind = d.type();
    d.dismiss();
  };
  await page.goto("about:blank", { timeout: 3000 }).catch(() => {});
  assert.equal(kind, "beforeunload");
});

fakeTest("desktop mode: no sign-in, no sign-out, folder chooser and saved export", { desktop: true }, async (f) => {
  const page = await openPage(browser, f.url);
  await page.locator("h1", { hasText: "Overview" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Sign out" }).count(), 0);
  await nav(page, "Servers");
  await page.getByRole("button", { name: "Choose…" }).click();
  await page.waitForFunction(() => document.querySelector("input[placeholder='/path/to/folder']").value === "/home/me/Shared");
  assert.equal(await page.locator(".dirty-mark").textContent(), "Unsaved changes");
  await nav(page, "Activity");
  await page.getByRole("button", { name: "Export CSV" }).click();
  await page.locator(".banner.good", { hasText: "Saved to /home/me/tarnwick-log.csv" }).waitFor();
  f.world.exportPath = "";
  await page.getByRole("button", { name: "Export CSV" }).click();
  await page.waitForFunction(() => !document.querySelector(".main button:disabled"));
  assert.equal(await page.locator(".banner.notice-banner").isHidden(), true);
  noProblems(page);
});

fakeTest("desktop mode: starting at login follows the entry and says why it could not change", { desktop: true }, async (f) => {
  const page = await openPage(browser, f.url);
  await page.locator("h1", { hasText: "Overview" }).waitFor();
  await nav(page, "Settings");
  const box = page.getByLabel("Start Quillmere when I log in");
  await page.waitForFunction(() => !document.querySelector(".startup input[data-switch=enabled]").disabled);
  assert.equal(await box.isChecked(), false);
  await box.check();
  await page.waitForFunction(() => !document.querySelector(".startup input[data-switch=enabled]").disabled);
  assert.equal(f.world.autostart, true);
  assert.equal(await page.locator(".dirty-mark").textContent(), "", "not part of the configuration");
  // A change the system refuses: the message, and the box back to what the system holds.
  f.world.autostartError = "open /home/me/.config/autostart/tarnwick.desktop: permission denied";
  await box.click(); // unchecks, until the refusal puts it back
  await page.locator(".startup .banner", { hasText: "permission denied" }).waitFor();
  await page.waitForFunction(() => {
    const box = document.querySelector(".startup input[data-switch=enabled]");
    return box.checked && !box.disabled;
  });
  assert.equal(f.world.autostart, true);
  // The box shows the entry as it is when the view is drawn again.
  f.world.autostartError = "";
  f.world.autostart = false;
  await nav(page, "Overview");
  await nav(page, "Settings");
  await page.waitForFunction(() => !document.querySelector(".startup input[data-switch=enabled]").disabled);
  assert.equal(await box.isChecked(), false);
  // Sign-in notices: off at first, on after a click, kept by the desktop.
  const logins = page.getByLabel("Notify me of each sign-in");
  await page.waitForFunction(() => !document.querySelector(".startup input[data-switch=logins]").disabled);
  assert.equal(await logins.isChecked(), false);
  await logins.check();
  await page.waitForFunction(() => !document.querySelector(".startup input[data-switch=logins]").disabled);
  assert.equal(f.world.loginNotices, true);
  // A notification's click opens its view.
  await page.evaluate(() => window.twApp.showView("security"));
  await page.locator("h1", { hasText: "Security" }).waitFor();
  noProblems(page);
});

fakeTest("network mode has no start-at-login setting", {}, async (f) => {
  const page = await signedIn(f);
  await nav(page, "Settings");
  await page.getByLabel("Language").waitFor();
  assert.equal(await page.getByText("Start Quillmere when I log in").count(), 0);
  assert.equal(f.world.requests.filter((r) => r.includes("/api/desktop/")).length, 0);
  noProblems(page);
});

fakeTest("screenshots of every view: light, dark and 760 px wide", {}, async (f) => {
  const now = Date.now();
  f.addEntry("upload", { proto: "sftp", user: "ann", path: "/reports/q3.pdf", bytes: 3.2e6 }, "INFO", now - 5000);
  f.addEntry("login_failed", { proto: "ftp", user: "root", remote: "203.0.113.9:51515" }, "WARN", now - 4000);
  f.addEntry("blocked", { remote: "203.0.113.9", minutes: 15, level: 1, reason: "too many wrong passwords" }, "WARN", now - 3000);
  f.addEntry("upload_failed", { proto: "ftps", user: "ann", path: "/big.iso", error: "upload limit reached" }, "ERROR", now - 2000);
  f.world.blocked.push({ address: "203.0.113.9", until: new Date(now + 9e5).toISOString(), level: 1 });
  f.world.dashSessions.push({ id: "s1", server: 2, protocol: "sftp", remote: "192.168.1.20:50122", user: "ann", since: new Date(now - 6e5).toISOString(), bytes_up: 3.2e6, bytes_down: 0, files: 1 });
  f.world.files.push({ time: new Date(now - 5000).toISOString(), event: "upload", protocol: "sftp", user: "ann", path: "/reports/q3.pdf", bytes: 3.2e6 });
  f.world.webhooks.push({ time: new Date(now - 4000).toISOString(), event: "upload", host: "hooks.example", ok: true, status: 200, attempts: 1 });
  const looks = [
    ["light", { colorScheme: "light" }],
    ["dark", { colorScheme: "dark" }],
    ["narrow", { colorScheme: "light", viewport: { width: 760, height: 900 } }],
  ];
  for (const [name, options] of looks) {
    const signin = await openPage(browser, f.url, options);
    await signin.getByRole("button", { name: "Sign in" }).waitFor();
    await shot(signin, `signin-${name}`);
    await signin.context().close();
    const page = await signedIn(f, options);
    for (const v of ["overview", "dashboard", "servers", "accounts", "security", "logs", "settings"]) {
      await page.locator("nav a").nth(["overview", "dashboard", "servers", "accounts", "security", "logs", "settings"].indexOf(v)).click();
      await page.waitForTimeout(v === "dashboard" || v === "settings" ? 600 : 150);
      await shot(page, `${v}-${name}`);
    }
    if (name === "narrow") {
      const layout = await page.evaluate(() => ({
        columns: getComputedStyle(document.querySelector(".shell")).gridTemplateColumns.split(" ").length,
        version: getComputedStyle(document.querySelector(".version")).display,
        formColumns: getComputedStyle(document.querySelector(".grid.hook-row")).gridTemplateColumns.split(" ").length,
      }));
      assert.deepEqual(layout, { columns: 1, version: "none", formColumns: 2 });
    } else if (name === "dark") {
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, "rgb(21, 23, 26)");
    }
    noProblems(page);
    await page.context().close();
  }
});

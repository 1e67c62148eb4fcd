// The page in Chromium against the real program: `tarnwick -headless -admin-listen` on a
// temporary configuration, with real FTP clients (curl, and raw control connections for a live
// session and wrong passwords). Loopback only. Runs when TARNWICK_BIN names a program that has
// the network host; otherwise the suite says why and is skipped.
"use strict";
const { test, describe, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const net = require("node:net");
const path = require("node:path");
const { spawn, spawnSync, execFileSync } = require("node:child_process");
const { launch, openPage, shot } = require("./browser.js");

const BIN = process.env.TARNWICK_BIN || path.join(__dirname, "..", "..", "build", "desktop", "tarnwick");
const ADMIN_PASSWORD = "correct horse battery";

function usage() {
  if (!fs.existsSync(BIN)) return "";
  const help = spawnSync(BIN, ["-help"], { encoding: "utf8", timeout: 10000 });
  return (help.stdout || "") + (help.stderr || "");
}
const USAGE = usage();
const missing = !fs.existsSync(BIN)
  ? "no program at " + BIN + " (build it, or set TARNWICK_BIN)"
  : !/-admin-listen/.test(USAGE) || !/-set-admin-password/.test(USAGE)
    ? "the program has no -admin-listen/-set-admin-password"
    : "";
// Without a display the program runs without a window anyway; -headless says so where it exists.
const HEADLESS = /-headless/.test(USAGE) ? ["-headless"] : [];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// An FTP control connection that reads replies line by line.
function ftpControl(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, "127.0.0.1");
    let buf = "";
    const waiters = [];
    const lines = [];
    sock.setEncoding("utf8");
    sock.on("data", (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf("\r\n")) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 2);
        if (/^\d{3} /.test(line)) {
          if (waiters.length) waiters.shift()(line);
          else lines.push(line);
        }
      }
    });
    const reply = () => new Promise((r) => (lines.length ? r(lines.shift()) : waiters.push(r)));
    const closed = new Promise((r) => sock.on("close", r));
    sock.on("error", () => {});
    sock.once("connect", async () => {
      const hello = await reply();
      resolve({
        hello,
        closed,
        send: async (cmd) => {
          sock.write(cmd + "\r\n");
          return reply();
        },
        end: () => sock.destroy(),
      });
    });
    sock.once("error", reject);
  });
}

describe("the page against the program", { skip: missing || false }, () => {
  let dir;
  let cfgPath;
  let share;
  let ftpPort;
  let adminPort;
  let proc;
  let url;
  let browser;

  function startProgram() {
    proc = spawn(BIN, ["-config", cfgPath, ...HEADLESS, "-admin-listen", "127.0.0.1:" + adminPort], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, DISPLAY: "", WAYLAND_DISPLAY: "" },
    });
    proc.output = "";
    proc.stdout.on("data", (d) => (proc.output += d));
    proc.stderr.on("data", (d) => (proc.output += d));
    return until("the administration host", async () => {
      try {
        const r = await fetch(url + "/api/app");
        return r.ok;
      } catch (e) {
        return false;
      }
    });
  }

  async function stopProgram() {
    if (!proc || proc.exitCode !== null) return;
    const done = new Promise((r) => proc.on("exit", r));
    proc.kill("SIGTERM");
    await done;
  }

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "tw-page-"));
    share = path.join(dir, "share");
    fs.mkdirSync(path.join(share, "ann"), { recursive: true });
    ftpPort = await freePort();
    adminPort = await freePort();
    url = "http://127.0.0.1:" + adminPort;
    cfgPath = path.join(dir, "tarnwick.json");
    fs.writeFileSync(
      cfgPath,
      JSON.stringify({
        root: share,
        servers: [{ protocol: "ftp", bind: "127.0.0.1", port: ftpPort }],
        users: [{ username: "ann", password: "ann-pw", permissions: ["read", "write", "delete", "list"] }],
        security: { max_connections: 50, max_connections_per_ip: 20, max_login_failures: 3, ban_minutes: 15, max_upload_mb: 0 },
        log: { save: false, retention_days: 0, max_mb: 0 },
      }),
    );
    execFileSync(BIN, ["-config", cfgPath, "-set-admin-password"], { input: ADMIN_PASSWORD + "\n", timeout: 30000 });
    await startProgram();
    browser = await launch();
  });

  after(async () => {
    if (browser) await browser.close();
    await stopProgram();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  async function signIn(options) {
    const page = await openPage(browser, url, options);
    await page.locator("form.login input[type=password]").fill(ADMIN_PASSWORD);
    await page.keyboard.press("Enter");
    await page.locator(".shell").waitFor();
    return page;
  }
  const nav = (page, label) => page.locator("nav a", { hasText: label }).click();

  test("a wrong password is refused with the server's message, translated", async () => {
    const page = await openPage(browser, url, { locale: "vi-VN" });
    await page.locator("form.login input[type=password]").fill("wrong");
    await page.keyboard.press("Enter");
    await page.locator(".login .banner", { hasText: "sai mật khẩu" }).waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("overview: stop and start the servers", async () => {
    const page = await signIn();
    await page.locator(".state-label", { hasText: "Running" }).waitFor();
    await page.getByRole("button", { name: "Stop servers" }).click();
    await page.locator(".state-label", { hasText: "Stopped" }).waitFor();
    await page.locator("section", { hasText: "Recent activity" }).locator("td", { hasText: "Servers stopped" }).first().waitFor();
    await page.getByRole("button", { name: "Start servers" }).click();
    await page.locator(".state-label", { hasText: "Running" }).waitFor();
    // The servers table (the first flush panel) shows the listening address.
    await page.locator("section.flush").first().locator("td", { hasText: "127.0.0.1:" + ftpPort }).waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("an upload by curl, with a hostile name, shows in the activity view and the dashboard", async () => {
    const page = await signIn();
    const local = path.join(dir, "upload.bin");
    fs.writeFileSync(local, Buffer.alloc(3000, 7));
    const hostile = '<img src=x onerror="window.__pwned=1">.txt';
    execFileSync("curl", ["-sS", "--user", "ann:ann-pw", "-T", local, "ftp://127.0.0.1:" + ftpPort + "/report.bin"], { timeout: 30000 });
    execFileSync("curl", ["-sS", "--user", "ann:ann-pw", "-T", local, "ftp://127.0.0.1:" + ftpPort + "/" + encodeURIComponent(hostile)], { timeout: 30000 });
    await nav(page, "Activity");
    await page.locator("tbody td", { hasText: "/report.bin · 2.9 KB" }).waitFor();
    await page.locator("tbody td", { hasText: hostile }).first().waitFor();
    assert.equal(await page.locator("#app img").count(), 0);
    await nav(page, "Dashboard");
    const files = page.locator("section", { hasText: "Recent file activity" }).locator("tbody tr");
    await files.first().waitFor();
    assert.match(await files.filter({ hasText: "report.bin" }).first().textContent(), /Upload.*ann.*\/report\.bin.*2\.9 KB/);
    await page.locator("section", { hasText: "Recent file activity" }).locator("td", { hasText: hostile }).first().waitFor();
    assert.equal(await page.locator(".card", { hasText: "Uploads" }).locator(".value").textContent(), "2");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await shot(page, "program-dashboard");

    // The CSV export downloads the log.
    await nav(page, "Activity");
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("link", { name: "Export CSV" }).click()]);
    assert.match(download.suggestedFilename(), /^tarnwick-log-\d{8}-\d{6}\.csv$/);
    let csv = "";
    for await (const c of await download.createReadStream()) csv += c;
    assert.match(csv, /^time,level,event,proto,user,remote,path,target,bytes,error,other\n/);
    assert.match(csv, /upload,ftp,ann,[^,]*,\/report\.bin,,3000,/);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("disconnecting a live session closes the client's connection", async () => {
    const page = await signIn();
    const ftp = await ftpControl(ftpPort);
    assert.match(await ftp.send("USER ann"), /^331 /);
    assert.match(await ftp.send("PASS ann-pw"), /^230 /);
    await nav(page, "Dashboard");
    const row = page.locator("section", { hasText: "Connected people" }).locator("tbody tr", { hasText: "ann" });
    await row.waitFor();
    let question = "";
    page.onDialog = (d) => {
      question = d.message();
      d.accept();
    };
    await row.getByRole("button", { name: "Disconnect" }).click();
    await ftp.closed;
    assert.match(question, /^Disconnect ann \(127\.0\.0\.1:\d+\)\? A transfer in progress is cut off\.$/);
    await page.locator(".empty", { hasText: "Nobody is connected." }).waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("an address banned after wrong passwords is unblocked from the security view", async () => {
    const page = await signIn();
    for (let i = 0; i < 3; i++) {
      const ftp = await ftpControl(ftpPort);
      await ftp.send("USER ann");
      await ftp.send("PASS wrong");
      ftp.end();
    }
    await nav(page, "Security");
    const row = page.locator("section", { hasText: "Blocked addresses" }).locator("tbody tr", { hasText: "127.0.0.1" });
    await row.waitFor();
    assert.match(await row.textContent(), /127\.0\.0\.1level 1until \d\d:\d\d:\d\d/);
    await shot(page, "program-security");
    await row.getByRole("button", { name: "Unblock" }).click();
    await page.locator("section", { hasText: "Blocked addresses" }).locator(".empty", { hasText: "No address is blocked." }).waitFor();
    const ftp = await ftpControl(ftpPort);
    assert.match(ftp.hello, /^220 /);
    ftp.end();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("editing views: servers, accounts, security, webhooks, commands saved and read back", async () => {
    const page = await signIn();
    const sftpPort = await freePort();
    await nav(page, "Servers");
    await page.getByRole("button", { name: "Add server" }).click();
    await page.getByLabel("Listen on IP address").nth(1).fill("127.0.0.1");
    await page.getByLabel("Port", { exact: true }).nth(1).fill(String(sftpPort));
    await nav(page, "Accounts");
    await page.getByRole("button", { name: "Add account" }).click();
    await page.getByLabel("Account name").nth(1).fill("bob");
    await page.getByLabel("Password", { exact: true }).nth(1).fill("bob-pw");
    await page.getByLabel("Upload").nth(1).check();
    await nav(page, "Security");
    await page.getByLabel("Connections at once", { exact: true }).fill("40");
    await page.getByLabel("Never let these connect").fill("192.0.2.0/24\n198.51.100.7");
    await nav(page, "Settings");
    await page.getByRole("button", { name: "Add webhook" }).click();
    await page.getByLabel("URL").fill("http://127.0.0.1:9/hook");
    await page.getByLabel("Secret").fill("hook-secret");
    await page.getByRole("button", { name: "Add command" }).click();
    await page.getByLabel("Name").fill("note");
    await page.getByLabel("Events", { exact: true }).nth(1).fill("upload");
    await page.getByLabel("Program (full path)").fill("/bin/true");
    await page.locator(".command-row textarea").fill("{path}\nwith space\n");
    await page.getByRole("button", { name: "Save and apply" }).click();
    await page.locator(".savebar .outcome.good", { hasText: "Saved. The servers restarted with the new settings." }).waitFor({ timeout: 30000 });

    const cfg = JSON.parse(fs.readFileSync(cfgPath, "utf8"));
    assert.deepEqual(cfg.servers[1], { protocol: "sftp", bind: "127.0.0.1", port: sftpPort });
    assert.equal(cfg.users[1].username, "bob");
    assert.match(cfg.users[1].password_hash, /^\$2[aby]\$10\$/);
    assert.ok(cfg.users[0].password_hash, "ann keeps a password");
    assert.deepEqual(cfg.users[1].permissions, ["read", "list", "write"]);
    assert.equal(cfg.security.max_connections, 40);
    assert.deepEqual(cfg.security.deny, ["192.0.2.0/24", "198.51.100.7"]);
    assert.equal(cfg.hooks[0].secret, "hook-secret");
    assert.deepEqual(cfg.commands[0].args, ["{path}", "with space", ""]);

    // The secret is kept when untouched, and removed by "Clear secret".
    await page.reload();
    await page.locator(".shell").waitFor();
    await nav(page, "Settings");
    assert.equal(await page.getByLabel("Secret").getAttribute("placeholder"), "unchanged");
    await page.getByRole("button", { name: "Save and apply" }).click();
    await page.locator(".savebar .outcome.good").waitFor({ timeout: 30000 });
    assert.equal(JSON.parse(fs.readFileSync(cfgPath, "utf8")).hooks[0].secret, "hook-secret");
    await page.getByRole("button", { name: "Clear secret" }).click();
    await page.getByRole("button", { name: "Save and apply" }).click();
    await page.locator(".savebar .outcome.good").waitFor({ timeout: 30000 });
    assert.equal(JSON.parse(fs.readFileSync(cfgPath, "utf8")).hooks[0].secret, undefined);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  // After the editing test, which added an SFTP server: what a person does to sign in with a key.
  test("a key pasted on the account's panel signs in with sftp -i", async () => {
    const sftp = JSON.parse(fs.readFileSync(cfgPath, "utf8")).servers.find((s) => s.protocol === "sftp");
    assert.ok(sftp, "the editing test added an SFTP server");
    const key = path.join(dir, "ann-key");
    execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "ann@laptop", "-f", key], { timeout: 30000 });
    const line = fs.readFileSync(key + ".pub", "utf8").trim();
    const fingerprint = execFileSync("ssh-keygen", ["-lf", key + ".pub"], { encoding: "utf8" }).split(" ")[1];
    const batch = path.join(dir, "key-batch.txt");
    fs.writeFileSync(path.join(dir, "by-key.txt"), "uploaded with a key");
    fs.writeFileSync(batch, "put " + path.join(dir, "by-key.txt") + " by-key.txt\n");
    const sftpWithKey = () =>
      spawnSync(
        "sftp",
        ["-F", "/dev/null", "-oBatchMode=yes", "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null", "-oIdentitiesOnly=yes", "-oIdentityAgent=none", "-oPasswordAuthentication=no", "-i", key, "-P", String(sftp.port), "-b", batch, "ann@127.0.0.1"],
        { encoding: "utf8", timeout: 30000 },
      );
    // Before the key is listed it opens nothing.
    assert.notEqual(sftpWithKey().status, 0);

    const page = await signIn();
    await nav(page, "Accounts");
    await page.locator("section.panel").first().getByLabel("Add keys (one per line, as in a .pub file)").fill(line);
    await page.getByRole("button", { name: "Save and apply" }).click();
    await page.locator(".savebar .outcome.good", { hasText: "Saved." }).waitFor({ timeout: 30000 });
    const row = page.locator("section.panel").first().locator(".key-row");
    assert.deepEqual(await row.locator("span, code").allTextContents(), ["ED25519", fingerprint, "ann@laptop"]);
    assert.deepEqual(JSON.parse(fs.readFileSync(cfgPath, "utf8")).users[0].public_keys, [line]);

    const r = sftpWithKey();
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.equal(fs.readFileSync(path.join(share, "ann", "by-key.txt"), "utf8"), "uploaded with a key");
    await shot(page, "program-account-key");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("a refusal is shown line by line, in Vietnamese where the patterns know the line", async () => {
    const page = await signIn({ locale: "vi-VN" });
    // A server on the administration address gives a message the patterns do not know.
    const admin = JSON.parse(fs.readFileSync(cfgPath, "utf8")).admin;
    await nav(page, "Máy chủ");
    await page.getByLabel("Cổng", { exact: true }).first().fill("0");
    await page.getByLabel("Lắng nghe trên địa chỉ IP").last().fill(admin.bind);
    await page.getByLabel("Cổng", { exact: true }).last().fill(String(admin.port));
    await nav(page, "Tài khoản");
    await page.getByRole("button", { name: "Thêm tài khoản" }).click();
    await page.getByLabel("Tên tài khoản").last().fill("new<b>one</b>");
    await page.getByLabel("Mật khẩu", { exact: true }).last().fill("pw");
    await page.getByLabel("Thư mục riêng").last().fill("/etc");
    // The bcrypt limit: a merge refusal the patterns do not know stays in English.
    await page.getByRole("button", { name: "Lưu và áp dụng" }).click();
    const notice = page.locator(".savebar .outcome");
    await notice.waitFor({ timeout: 30000 });
    const lines = (await notice.textContent()).split("\n");
    assert.ok(lines.includes("servers[0].port: 0 nằm ngoài khoảng 1-65535"), lines.join(" | "));
    assert.ok(lines.includes(`admin: ${admin.bind}:${admin.port} is used by a server`), lines.join(" | "));
    assert.ok(lines.some((l) => /^users\[\d\]\.home: "\/etc" phải là một thư mục nằm dưới root$/.test(l)), lines.join(" | "));
    await page.getByLabel("Thư mục riêng").last().fill("");
    await page.getByLabel("Mật khẩu", { exact: true }).last().fill("x".repeat(80));
    await nav(page, "Máy chủ");
    await page.getByLabel("Cổng", { exact: true }).first().fill(String(ftpPort));
    await page.getByLabel("Cổng", { exact: true }).last().fill(String(await freePort()));
    await page.getByRole("button", { name: "Lưu và áp dụng" }).click();
    await page.locator(".savebar .outcome", { hasText: /^users\[\d\]: .*72/ }).waitFor({ timeout: 30000 });
    assert.equal(await page.locator(".dirty-mark").textContent(), "Có thay đổi chưa lưu");
    await shot(page, "program-refused-vi");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("tokens are created, shown once and revoked; the language stays after a reload", async () => {
    const page = await signIn();
    await nav(page, "Settings");
    await page.getByRole("button", { name: "Create token" }).click();
    await page.locator(".tokens .banner", { hasText: "give the token a label" }).waitFor();
    await page.getByLabel("Label", { exact: true }).fill("nightly");
    await page.getByRole("button", { name: "Create token" }).click();
    const token = await page.locator(".tokens .token").textContent();
    assert.equal(token.length, 68);
    const r = await fetch(url + "/api/status", { headers: { Authorization: "Bearer " + token } });
    assert.equal(r.status, 200);
    await page.getByRole("button", { name: "I have copied it" }).click();
    page.onDialog = (d) => d.accept();
    await page.locator(".tokens tbody tr", { hasText: "nightly" }).getByRole("button", { name: "Revoke" }).click();
    await page.locator(".tokens .empty", { hasText: "No tokens yet." }).waitFor();
    assert.equal((await fetch(url + "/api/status", { headers: { Authorization: "Bearer " + token } })).status, 401);

    await page.getByLabel("Language").selectOption("vi");
    await page.reload();
    await page.locator("h1", { hasText: "Cài đặt" }).waitFor(); // the reload keeps the view
    await page.evaluate(() => localStorage.removeItem("tw-lang"));
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("screenshots of every view against the program", async () => {
    for (const [name, options] of [
      ["light", {}],
      ["dark", { colorScheme: "dark" }],
      ["narrow", { viewport: { width: 760, height: 900 } }],
    ]) {
      const page = await signIn(options);
      const ids = ["overview", "dashboard", "servers", "accounts", "security", "logs", "settings"];
      for (let i = 0; i < ids.length; i++) {
        await page.locator("nav a").nth(i).click();
        await page.waitForTimeout(ids[i] === "dashboard" || ids[i] === "settings" ? 700 : 200);
        await shot(page, `program-${ids[i]}-${name}`);
      }
      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
  });

  test("a restart of the program ends the session: the sign-in screen comes back with a message", async () => {
    const page = await signIn();
    await stopProgram();
    await startProgram();
    await page.locator(".login .banner", { hasText: "Your session ended. Sign in again." }).waitFor({ timeout: 10000 });
    await page.context().close();
  });

  test("five wrong passwords lock the address out with the server's message", async () => {
    const page = await openPage(browser, url);
    const pw = page.locator("form.login input[type=password]");
    for (let i = 0; i < 5; i++) {
      await pw.fill("wrong" + i);
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => !document.querySelector(".login button[type=submit]").disabled && document.querySelector(".login .banner").textContent);
    }
    await pw.fill(ADMIN_PASSWORD);
    await page.keyboard.press("Enter");
    await page.locator(".login .banner", { hasText: "too many wrong passwords; try again in a minute" }).waitFor();
    await page.context().close();
  });
});


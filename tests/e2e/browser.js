// Debian's chromium driven by playwright-core: never a downloaded browser. Each launch gets a
// fresh temporary profile (playwright makes one per launch and removes it on close).
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");

const EXECUTABLE = process.env.CHROMIUM || "/usr/bin/chromium";
const ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
const ARTIFACTS = process.env.E2E_ARTIFACTS || path.join(__dirname, "..", "..", "build", "e2e-artifacts");

function launch() {
  return chromium.launch({ executablePath: EXECUTABLE, args: ARGS, headless: true });
}

// A page that records script errors and refusals by the Content-Security-Policy, so that a test
// can require that there were none.
async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({
    locale: options.locale || "en-GB",
    viewport: options.viewport || { width: 1200, height: 900 },
    colorScheme: options.colorScheme || "light",
    acceptDownloads: true,
  });
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push("pageerror: " + e.message));
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy|Refused to/i.test(m.text())) page.problems.push("csp: " + m.text());
  });
  page.on("dialog", (d) => (page.onDialog ? page.onDialog(d) : d.accept()));
  if (url) await page.goto(url);
  return page;
}

async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + ".png"), fullPage: true });
}

// axe-core's scan of the page as it stands: the violations, each as "rule: target, target".
// The script is evaluated through the debugging protocol, so the page's Content-Security-Policy
// (no inline script) stays in force for everything else.
const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
async function axeViolations(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(AXE);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return result.violations.map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", "));
}

module.exports = { launch, openPage, shot, axeViolations, ARTIFACTS };

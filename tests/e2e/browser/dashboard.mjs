// Drives the dashboard in the system's headless Chromium for test_dashboard.py, step by step
// as the test says on stdin, answering with one JSON line per step on stdout:
//   -> {"step":"live"}                      the page has drawn /stats
//   <- read                                 the test has sent traffic and let it settle
//   -> {"step":"read", "values": {...}}     what the page shows, once it shows `requests_processed`
//   <- narrow                               -> {"step":"narrow", "overflow": px}
//   <- down                                 the proxy is stopped
//   -> {"step":"reconnecting"}
//   <- up N                                 a new proxy on the same port has counted N requests
//   -> {"step":"reconnected", "values": {...}}
//   <- done                                 -> {"step":"done", "requests": [...], "console": [...], ...}
// Usage: node dashboard.mjs <chromium> <proxy origin> <screenshot.png> <narrow screenshot.png>
import readline from "node:readline";
import process from "node:process";
import { chromium } from "playwright-core";

const [executablePath, origin, screenshot, narrowShot] = process.argv.slice(2);
const STEP_MS = 20000;  // every wait for the page is bounded

const say = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

const browser = await chromium.launch({
  executablePath,
  headless: true,
  // The machine's network is closed: no background traffic, updates or sync.
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
let phase = "load";
const requests = [];
const consoleMessages = [];
const pageErrors = [];
try {
  const page = await browser.newPage({viewport: {width: 1280, height: 900}, deviceScaleFactor: 1});
  page.on("request", (r) => requests.push({phase, url: r.url()}));
  page.on("console", (m) => consoleMessages.push({phase, type: m.type(), text: m.text()}));
  page.on("pageerror", (e) => pageErrors.push({phase, text: String(e)}));

  const polls = () => page.evaluate(() => Number(document.body.dataset.polls || 0));
  // Until the page has drawn a document that counts `processed` requests, twice: the second
  // draw has a point of history to draw the chart from.
  async function showing(processed) {
    await page.waitForFunction((n) => {
      const el = document.querySelector('[data-stat="requests_processed"]');
      return el && el.dataset.value === String(n) && document.querySelector("#status").dataset.state === "live";
    }, processed, {timeout: STEP_MS});
    const seen = await polls();
    await page.waitForFunction((n) => Number(document.body.dataset.polls) > n, seen, {timeout: STEP_MS});
  }
  const read = () => page.evaluate(() => {
    const stats = {};
    for (const el of document.querySelectorAll("[data-stat]")) {
      stats[el.dataset.stat] = {value: el.dataset.value, text: el.textContent};
    }
    const routes = {};
    for (const el of document.querySelectorAll("[data-route]")) routes[el.dataset.route] = Number(el.dataset.value);
    const table = (id) => {
      const rows = {};
      for (const tr of document.querySelectorAll(`#${id} tbody tr`)) {
        const row = {};
        for (const td of tr.querySelectorAll("td[data-column]")) {
          row[td.dataset.column] = td.dataset.value !== undefined ? Number(td.dataset.value) : td.textContent;
        }
        for (const key of ["requestsRemaining", "tokensRemaining", "requestsResetAt", "tokensResetAt"]) {
          if (tr.dataset[key] !== undefined) row[key] = tr.dataset[key];
        }
        rows[tr.dataset.name] = row;
      }
      return rows;
    };
    // The names as the page writes them: their text, whatever markup they hold.
    const names = (id) => [...document.querySelectorAll(`#${id} tbody td.name`)].map((td) => td.textContent);
    return {stats, routes, models: table("models"), profiles: table("profiles"),
            rate_limits: table("rate-limits"), failures: table("failures"),
            names: {models: names("models"), profiles: names("profiles")},
            images: document.querySelectorAll("img").length, title: document.title,
            text: document.body.innerText,
            share_lines: document.querySelectorAll("#share-chart polyline").length,
            latency_bars: document.querySelectorAll("#latency-chart rect").length};
  });

  await page.goto(origin + "/dashboard");
  await page.waitForSelector('#status[data-state="live"]', {timeout: STEP_MS});
  say({step: "live"});

  const lines = readline.createInterface({input: process.stdin});
  for await (const line of lines) {
    const [command, arg] = line.trim().split(/\s+/);
    if (command === "read") {
      phase = "read";
      await showing(Number(arg));
      say({step: "read", values: await read()});
      await page.screenshot({path: screenshot, fullPage: true});
    } else if (command === "narrow") {
      phase = "narrow";
      await page.setViewportSize({width: 360, height: 780});
      await page.waitForFunction((n) => Number(document.body.dataset.polls) > n, await polls(), {timeout: STEP_MS});
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      await page.screenshot({path: narrowShot, fullPage: true});
      await page.setViewportSize({width: 1280, height: 900});
      say({step: "narrow", overflow});
    } else if (command === "down") {
      phase = "down";
      await page.waitForSelector('#status[data-state="reconnecting"]', {timeout: STEP_MS});
      say({step: "reconnecting"});
    } else if (command === "up") {
      phase = "up";
      await showing(Number(arg));
      say({step: "reconnected", values: await read()});
    } else if (command === "done") {
      say({step: "done", requests, console: consoleMessages, page_errors: pageErrors});
      break;
    }
  }
} catch (e) {
  say({step: "failed", error: String(e && e.stack || e), requests, console: consoleMessages, page_errors: pageErrors});
  process.exitCode = 1;
} finally {
  await browser.close();
}

#!/usr/bin/env node
// Save to screen with Fast Refresh: the time from saving a component of the example app
// (components/Counter.tsx, its label) to the open page showing the new label with the counter's
// state kept, median of 20 saves, against `node -e 0` measured in the same run (goal <= 1.0x).
// Each save is split into where its time goes: save -> hot-reload message in the page (the
// watcher), message -> bundle response received (the server rebuilding and sending the bundle),
// response -> new label on screen (the browser running the bundle and React refreshing).
// Usage: node bench/refresh.mjs [tolvek-binary]
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { median, timeOnce } from "./lib.mjs";

const { repoRoot, copyApp, removeApp, startServer } = await (await import("./lib.mjs")).serverHelpers();
const { launchBrowser } = await import("../tests/e2e/browser-helpers.mjs");

const saves = 20;
const clicks = 3;

// In the page, before its scripts: the wall-clock time of every hot-reload message, and of every
// change of the counter's text.
function instrument() {
  globalThis.__bench = { messages: [], labels: [] };
  const Native = WebSocket;
  globalThis.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", () => globalThis.__bench.messages.push(performance.timeOrigin + performance.now()));
    }
  };
  addEventListener("DOMContentLoaded", () => {
    const observer = new MutationObserver(() => {
      const text = document.querySelector("#counter")?.textContent ?? "";
      globalThis.__bench.labels.push({ text, at: performance.timeOrigin + performance.now() });
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

const app = copyApp(join(repoRoot, "examples/demo"));
const file = join(app, "components/Counter.tsx");
const original = readFileSync(file, "utf8");
const server = await startServer(app);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.addInitScript(instrument);
  await page.goto(server.url + "/");
  for (let click = 0; click < clicks; click++) await page.locator("#counter").click();
  await page.waitForFunction((n) => document.querySelector("#counter")?.textContent === `Clicked ${n} times`, clicks);

  const pageOrigin = await page.evaluate(() => performance.timeOrigin);
  const rows = { total: [], watcher: [], bundle: [], browser: [], node: [] };
  // Two untimed saves first: the first rebuild after start loads the refresh transform.
  for (let save = -2; save < saves; save++) {
    const label = `Label${save + 2}`;
    const before = await page.evaluate(() => ({ messages: __bench.messages.length, resources: performance.getEntriesByType("resource").length }));
    const start = performance.timeOrigin + performance.now();
    writeFileSync(file, original.replace("Clicked {count} times", `${label} {count} times`));
    const wanted = `${label} ${clicks} times`;
    await page.waitForFunction((text) => document.querySelector("#counter")?.textContent === text, wanted, { timeout: 30000 });
    const seen = await page.evaluate(
      ({ before, wanted }) => ({
        message: __bench.messages[before.messages],
        label: __bench.labels.find((entry) => entry.text === wanted)?.at,
        bundle: performance
          .getEntriesByType("resource")
          .slice(before.resources)
          .find((entry) => entry.name.includes("/__tolvek/client?")),
      }),
      { before, wanted },
    );
    if (save < 0) continue;
    const received = pageOrigin + seen.bundle.responseEnd;
    rows.total.push(seen.label - start);
    rows.watcher.push(seen.message - start);
    rows.bundle.push(received - seen.message);
    rows.browser.push(seen.label - received);
    rows.node.push(timeOnce(["node", "-e", "0"]));
    await new Promise((resolve) => setTimeout(resolve, 100)); // let the watcher settle
  }
  const node = median(rows.node);
  const total = median(rows.total);
  console.log(`node -e 0:                      median ${node.toFixed(1)} ms`);
  console.log(`save -> label on screen:        median ${total.toFixed(1)} ms over ${saves} saves, ratio ${(total / node).toFixed(2)} (goal <= 1.0)`);
  console.log(`  save -> hot-reload message:   median ${median(rows.watcher).toFixed(1)} ms`);
  console.log(`  message -> bundle received:   median ${median(rows.bundle).toFixed(1)} ms`);
  console.log(`  bundle -> label (refresh):    median ${median(rows.browser).toFixed(1)} ms`);
  const kept = await page.locator("#counter").textContent();
  if (!kept.endsWith(`${clicks} times`)) throw new Error(`the counter lost its state: ${kept}`);
} finally {
  writeFileSync(file, original);
  await browser.close();
  await server.stop();
  removeApp(app);
}

#!/usr/bin/env node
// Save to screen with Fast Refresh: the time from saving a component of the example app
// (components/Counter.tsx, its label) to the open page showing the new label with the counter's
// state kept, median of 20 saves, against `node -e 0` measured in the same run (goal <= 0.25x);
// then a style edit (app/globals.css) until the page applies it (goal <= 0.15x).
// Each save is split into where its time goes: save -> hot-reload message in the page (the
// watcher), message -> answer received (the server rebuilding and sending the bundle, or the
// page's styles), answer -> on screen (the browser running the bundle and React refreshing, or
// applying the style text).
// Usage: node bench/refresh.mjs [tolvek-binary]
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { median, timeOnce } from "./lib.mjs";

const { repoRoot, copyApp, removeApp, startServer } = await (await import("./lib.mjs")).serverHelpers();
const { launchBrowser } = await import("../tests/e2e/browser-helpers.mjs");

const saves = 20;
const clicks = 3;

// In the page, before its scripts: the wall-clock time of every hot-reload message, and of every
// change of the document with the counter's text and outline colour then.
function instrument() {
  globalThis.__bench = { messages: [], labels: [], fetches: [] };
  performance.setResourceTimingBufferSize(100000);  // every save adds requests
  // Chromium keeps no timing entry for these fetches: the time their answer arrived is noted.
  const nativeFetch = fetch;
  globalThis.fetch = async (...args) => {
    const response = await nativeFetch(...args);
    globalThis.__bench.fetches.push({ url: String(args[0]), at: performance.timeOrigin + performance.now() });
    return response;
  };
  const Native = WebSocket;
  globalThis.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", () => globalThis.__bench.messages.push(performance.timeOrigin + performance.now()));
    }
  };
  addEventListener("DOMContentLoaded", () => {
    const observer = new MutationObserver(() => {
      const counter = document.querySelector("#counter");
      const text = counter?.textContent ?? "";
      const outline = counter === null ? "" : getComputedStyle(counter).outlineColor;
      globalThis.__bench.labels.push({ text, outline, at: performance.timeOrigin + performance.now() });
    });
    observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true });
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

  // Times `saves` saves (after two untimed ones) made by `write(n)`, each until the observer saw
  // the counter's `key` ("text" or "outline") become `wanted(n)`; `resource` names the request
  // that brings the update.
  const measure = async ({ write, key, wanted, resource }) => {
    const rows = { total: [], watcher: [], fetch: [], browser: [], node: [] };
    for (let save = -2; save < saves; save++) {
      const before = await page.evaluate(() => ({
        messages: __bench.messages.length,
        fetches: __bench.fetches.length,
        resources: performance.getEntriesByType("resource").length,
      }));
      const start = performance.timeOrigin + performance.now();
      write(save + 2);
      const shown = { key, value: wanted(save + 2) };
      await page.waitForFunction(({ key, value }) => __bench.labels.some((entry) => entry[key] === value), shown, { timeout: 30000 });
      const seen = await page.evaluate(
        async ({ before, resource, shown }) => {
          // The browser adds a request's timing entry a little after its answer was read.
          const fetched = () => {
            const entry = performance.getEntriesByType("resource").slice(before.resources).find((entry) => entry.name.includes(resource));
            if (entry !== undefined) return performance.timeOrigin + entry.responseEnd;
            return __bench.fetches.slice(before.fetches).find((entry) => entry.url.includes(resource))?.at;
          };
          for (let wait = 0; fetched() === undefined && wait < 100; wait++) await new Promise((done) => setTimeout(done, 10));
          return {
            at: __bench.labels.find((entry) => entry[shown.key] === shown.value).at,
            message: __bench.messages[before.messages],
            fetched: fetched(),
          };
        },
        { before, resource, shown },
      );
      if (save < 0) continue;
      const received = seen.fetched;
      const at = seen.at;
      rows.total.push(at - start);
      rows.watcher.push(seen.message - start);
      rows.fetch.push(received - seen.message);
      rows.browser.push(at - received);
      rows.node.push(timeOnce(["node", "-e", "0"]));
      await new Promise((resolve) => setTimeout(resolve, 100)); // let the watcher settle
    }
    return rows;
  };
  const report = (what, goal, rows, node) => {
    const total = median(rows.total);
    console.log(`${what.padEnd(32)}median ${total.toFixed(1)} ms over ${saves} saves, ratio ${(total / node).toFixed(2)} (goal <= ${goal})`);
    console.log(`  save -> hot-reload message:   median ${median(rows.watcher).toFixed(1)} ms`);
    console.log(`  message -> answer received:   median ${median(rows.fetch).toFixed(1)} ms`);
    console.log(`  answer -> on screen:          median ${median(rows.browser).toFixed(1)} ms`);
  };

  // Two untimed saves first: the first rebuild after start loads the refresh transform. Changes
  // are seen through the page's own observer, so the time is that of the change itself.
  const component = await measure({
    write: (n) => writeFileSync(file, original.replace("Clicked {count} times", `Label${n} {count} times`)),
    key: "text",
    wanted: (n) => `Label${n} ${clicks} times`,
    resource: "/__tolvek/client?",
  });
  const styles = join(app, "app/globals.css");
  const sheet = readFileSync(styles, "utf8");
  const style = await measure({
    write: (n) => writeFileSync(styles, `${sheet}\n#counter { outline-color: rgb(${n}, 1, 2); }\n`),
    key: "outline",
    wanted: (n) => `rgb(${n}, 1, 2)`,
    resource: "/__tolvek/styles?",
  });
  writeFileSync(styles, sheet);
  const node = median([...component.node, ...style.node]);
  console.log(`node -e 0:                      median ${node.toFixed(1)} ms`);
  report("save -> label on screen:", "0.25", component, node);
  report("style save -> style applied:", "0.15", style, node);
  const kept = await page.locator("#counter").textContent();
  if (!kept.endsWith(`${clicks} times`)) throw new Error(`the counter lost its state: ${kept}`);
} finally {
  writeFileSync(file, original);
  await browser.close();
  await server.stop();
  removeApp(app);
}

#!/usr/bin/env node
// An action followed by the refresh of the page's data in place (what `callAction` does: the
// POST, then the client router's refresh) against the same action followed by a full reload of
// the page, same run: in production, a page added to the example app that lists the guestbook's
// entries from its load() and has an action to sign it, Chromium, the two ways taking turns,
// 20 of each. Prints the median time from the POST to the page painted with the new
// entry and the median bytes transferred; goal: the refresh is cheaper on both.
// Usage: node bench/form-refresh.mjs [tolvek-binary]
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { median, serverHelpers } from "./lib.mjs";

const ROUNDS = 20;
const { scratch, startServer, repoRoot, tolvek } = await serverHelpers();
const { launchBrowser } = await import("../tests/e2e/browser-helpers.mjs");
const root = mkdtempSync(join(scratch, "bench-form-refresh-"));
cpSync(join(repoRoot, "examples/demo"), root, { recursive: true, filter: (path) => !path.includes("node_modules") && !path.includes(".tolvek") });
// The demo's own guestbook keeps its entries in component state, so a refresh would not show them.
mkdirSync(join(root, "app/bench-entries"));
const added = {
  "page.tsx": `export default function Entries({ data }: { data: { entries: { name: string; message: string }[] } }) {
  return <ul>{data.entries.map((entry, index) => <li key={index}>{entry.message}</li>)}</ul>;
}
`,
  "server.ts": 'import { entries } from "../../server/store";\nexport function load() { return { entries: entries() }; }\n',
  "action.ts": 'import { addEntry } from "../../server/store";\nexport function sign(form: { message: string }) { return addEntry({ name: "bench", message: form.message }); }\n',
};
for (const [name, content] of Object.entries(added)) writeFileSync(join(root, "app/bench-entries", name), content);
const built = tolvek(["build", "--root", root], { cwd: repoRoot });
if (built.status !== 0) throw new Error(`build failed:\n${built.stderr}`);

// Signs the guestbook with `message` from the page and resolves to the milliseconds the POST took.
const sign = async (message) => {
  const start = performance.now();
  const response = await fetch("/__tolvek/action?path=/bench-entries&name=sign", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ name: "bench", message }),
    credentials: "same-origin",
  });
  if (!response.ok) throw new Error(`the action answered ${response.status}`);
  await response.text();
  return performance.now() - start;
};

// `sign` (passed in, as the page knows nothing of this script), then the router's refresh,
// until the new entry is painted.
const signAndRefresh = async (signed, message) => {
  const start = performance.now();
  await signed(message);
  await globalThis.__TOLVEK_ROUTER__.refresh();
  if (!document.body.textContent.includes(message)) throw new Error("the refresh did not show the new entry");
  await new Promise((resolve) => requestAnimationFrame(resolve));
  return performance.now() - start;
};

const server = await startServer(root, { command: "start" });
const browser = await launchBrowser();
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  let bytes = 0;
  cdp.on("Network.loadingFinished", ({ encodedDataLength }) => (bytes += encodedDataLength));
  await page.goto(server.url + "/bench-entries");
  await page.waitForFunction(() => globalThis.__TOLVEK_ROUTER__ !== undefined);
  const inPlace = { times: [], bytes: [] };
  const reload = { times: [], bytes: [] };
  for (let round = -2; round < ROUNDS; round++) {  // two untimed rounds first
    {
      bytes = 0;
      const ms = await page.evaluate(`(${signAndRefresh})(${sign}, "in place ${round}")`);
      if (round >= 0) {
        inPlace.times.push(ms);
        inPlace.bytes.push(bytes);
      }
    }
    {
      bytes = 0;
      const message = `reloaded ${round}`;
      const actionMs = await page.evaluate(`(${sign})(${JSON.stringify(message)})`);
      await page.reload();
      await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0);
      const paintMs = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0].startTime);
      if (!(await page.evaluate((text) => document.body.textContent.includes(text), message))) throw new Error("the reload did not show the new entry");
      await page.waitForLoadState("networkidle");
      await page.waitForFunction(() => globalThis.__TOLVEK_ROUTER__ !== undefined);
      if (round >= 0) {
        reload.times.push(actionMs + paintMs);
        reload.bytes.push(bytes);
      }
    }
  }
  const kb = (value) => `${(value / 1024).toFixed(1)} KB`;
  const ms = (value) => `${value.toFixed(1)} ms`;
  console.log(`action then page update in production, median of ${ROUNDS}`);
  console.log(`  callAction + refresh in place: ${ms(median(inPlace.times))} to painted, ${kb(median(inPlace.bytes))} transferred`);
  console.log(`  action + full reload:          ${ms(median(reload.times))} to first paint, ${kb(median(reload.bytes))} transferred`);
  console.log(
    `  ratio refresh / reload: time ${(median(inPlace.times) / median(reload.times)).toFixed(2)}x, ` +
      `bytes ${(median(inPlace.bytes) / median(reload.bytes)).toFixed(2)}x (goal < 1)`,
  );
} finally {
  await browser.close();
  await server.stop();
  rmSync(root, { recursive: true, force: true });
}

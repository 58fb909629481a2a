#!/usr/bin/env node
// Client-side navigation in production against a full document load of the same page, same run:
// the example app built and served by `tolvek start`, Chromium opening the home page in a fresh
// context each time (so the page clicked to is not yet visited) and clicking the navigation link
// of the target page. Prints, for each way, the median click-to-painted time over 20 clicks and
// the median bytes transferred from the click on (goals for navigation in place: <= 50 ms and
// <= 15 KB), how the bytes of the navigation split between the navigate answer and the page's
// bundle, and when (medians, from the click) its first request went out and the navigate answer
// and the bundle arrived. Also the same click after a short hover, which the router prefetches on.
// Usage: node bench/navigation.mjs [tolvek-binary] [target path, default /products]
import { cpSync, mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { median, serverHelpers } from "./lib.mjs";

const CLICKS = 20;
const HOVER_MS = 150;
const target = process.argv[3] ?? "/products";
const { scratch, startServer, repoRoot, tolvek } = await serverHelpers();
const { launchBrowser } = await import("../tests/e2e/browser-helpers.mjs");
const root = mkdtempSync(join(scratch, "bench-navigation-"));
cpSync(join(repoRoot, "examples/demo"), root, { recursive: true, filter: (path) => !path.includes("node_modules") && !path.includes(".tolvek") });
const built = tolvek(["build", "--root", root], { cwd: repoRoot });
if (built.status !== 0) throw new Error(`build failed:\n${built.stderr}`);

// Opens the home page in a fresh context, its router ready, with the bytes of every response
// from then on counted (`bytes()`, by URL).
async function openHome(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  const urls = new Map();
  const received = new Map();
  cdp.on("Network.requestWillBeSent", ({ requestId, request }) => urls.set(requestId, request.url));
  cdp.on("Network.loadingFinished", ({ requestId, encodedDataLength }) => received.set(requestId, encodedDataLength));
  await page.goto(url + "/");
  await page.waitForFunction(() => globalThis.__TOLVEK_ROUTER__ !== undefined);
  received.clear();
  const bytes = () => [...received].map(([id, length]) => ({ url: urls.get(id) ?? "", length }));
  return { context, page, bytes };
}

const link = `nav a[href="${target}"]`;
// The target page is painted by the first frame whose animation callbacks see its heading: the
// browser renders that frame right after them, and a task queued from the callback runs once it
// has. (Waiting for one more frame after that, as this benchmark used to, counted a frame that
// painted nothing new.)
// Also says when, from the click on, the first request went out and the navigate answer and the
// page's bundle had arrived (resource timing), for the breakdown.
const painted = async () => {
  const start = performance.now();
  const home = document.querySelector("h1")?.textContent;
  document.querySelector(LINK).click();
  for (;;) {
    await new Promise((resolve) => requestAnimationFrame(resolve));
    if (document.querySelector("h1")?.textContent !== home) break;
  }
  await new Promise((resolve) => setTimeout(resolve, 0));
  const time = performance.now() - start;
  const since = performance.getEntriesByType("resource").filter((entry) => entry.startTime >= start);
  const arrived = (part) => {
    const ends = since.filter((entry) => entry.name.includes(part)).map((entry) => entry.responseEnd - start);
    return ends.length === 0 ? null : Math.max(...ends);
  };
  return {
    time,
    firstRequest: Math.min(...since.map((entry) => entry.startTime - start)),
    answer: arrived("/__tolvek/navigate?"),
    bundle: arrived("/__tolvek/client/"),
  };
};

const server = await startServer(root, { command: "start" });
const browser = await launchBrowser();
try {
  const inPlace = { times: [], bytes: [], answer: [], bundle: [], firstRequest: [], answerAt: [], bundleAt: [] };
  const hovered = { times: [], requests: [] };
  const documentLoad = { times: [], bytes: [] };
  for (let click = 0; click < CLICKS; click++) {
    {
      const { context, page, bytes } = await openHome(browser, server.url);
      const click = await page.evaluate(`(${painted.toString().replace("LINK", JSON.stringify(link))})()`);
      inPlace.times.push(click.time);
      inPlace.firstRequest.push(click.firstRequest);
      inPlace.answerAt.push(click.answer);
      inPlace.bundleAt.push(click.bundle);
      if (new URL(page.url()).pathname !== target) throw new Error(`the click ended at ${page.url()}`);
      await page.waitForLoadState("networkidle");
      const seen = bytes();
      inPlace.bytes.push(seen.reduce((sum, entry) => sum + entry.length, 0));
      inPlace.answer.push(seen.filter((entry) => entry.url.includes("/__tolvek/navigate")).reduce((sum, entry) => sum + entry.length, 0));
      inPlace.bundle.push(seen.filter((entry) => entry.url.includes("/__tolvek/client/")).reduce((sum, entry) => sum + entry.length, 0));
      await context.close();
    }
    {
      // The same click after the pointer rested on the link for HOVER_MS, as a pointer reaching
      // a link does: the router has prefetched the page by then.
      const { context, page } = await openHome(browser, server.url);
      await page.hover(link);
      await page.waitForTimeout(HOVER_MS);
      const click = await page.evaluate(`(${painted.toString().replace("LINK", JSON.stringify(link))})()`);
      hovered.times.push(click.time);
      hovered.requests.push(click.firstRequest === Infinity ? 0 : 1);
      if (new URL(page.url()).pathname !== target) throw new Error(`the hovered click ended at ${page.url()}`);
      await context.close();
    }
    {
      const { context, page, bytes } = await openHome(browser, server.url);
      // The same click without the router: the browser loads the document. Its painting is
      // timed by the new document from its navigation start (the click) to its first
      // contentful paint.
      await page.evaluate(() => {
        delete globalThis.__TOLVEK_ROUTER__;
      });
      await Promise.all([page.waitForURL(server.url + target), page.click(link)]);
      await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0);
      documentLoad.times.push(await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0].startTime));
      await page.waitForLoadState("networkidle");
      documentLoad.bytes.push(bytes().reduce((sum, entry) => sum + entry.length, 0));
      await context.close();
    }
  }
  const kb = (value) => `${(value / 1024).toFixed(1)} KB`;
  const ms = (value) => `${value.toFixed(1)} ms`;
  console.log(`navigation from / to ${target} in production, median of ${CLICKS} clicks, not yet visited`);
  console.log(`  in place:      click-to-painted ${ms(median(inPlace.times))} (goal <= 50 ms), ${kb(median(inPlace.bytes))} transferred (goal <= 15 KB): navigate answer ${kb(median(inPlace.answer))}, page bundle ${kb(median(inPlace.bundle))}`);
  const arrival = (values) => {
    const fetched = values.filter((value) => value !== null);
    return fetched.length === 0 ? "not fetched" : `${ms(median(fetched))} (${fetched.length} of ${values.length})`;
  };
  console.log(`    from the click: first request at ${ms(median(inPlace.firstRequest))}; arrived: navigate answer ${arrival(inPlace.answerAt)}, page bundle ${arrival(inPlace.bundleAt)}`);
  console.log(`  in place after a ${HOVER_MS} ms hover (prefetched): click-to-painted ${ms(median(hovered.times))}, ${hovered.requests.filter((count) => count > 0).length} of ${CLICKS} clicks made a request`);
  console.log(`  document load: click-to-painted ${ms(median(documentLoad.times))}, ${kb(median(documentLoad.bytes))} transferred`);
  console.log(`  ratio in place / document: time ${(median(inPlace.times) / median(documentLoad.times)).toFixed(2)}x, bytes ${(median(inPlace.bytes) / median(documentLoad.bytes)).toFixed(2)}x`);
} finally {
  await browser.close();
  await server.stop();
  rmSync(root, { recursive: true, force: true });
}

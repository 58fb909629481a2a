// The example app's production road in a real browser: `tolvek build`, then `tolvek start`
// serving prebuilt, content-named bundles with React's production build and no development
// machinery (no hot reload, no bundling per request).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { exampleAppSession } from "./browser-helpers.mjs";
import { repoRoot, tolvek } from "./helpers.mjs";

let bundles; // URL pattern -> bundle address, from the client manifest
let preloads; // URL pattern -> addresses of the shared chunks its entry imports

const session = exampleAppSession({
  command: "start",
  prepare: (app) => {
    const built = tolvek(["build", "--root", app], { cwd: repoRoot });
    assert.equal(built.status, 0, built.stderr);
    const manifest = JSON.parse(readFileSync(join(app, ".tolvek/client/manifest.json"), "utf8"));
    bundles = Object.fromEntries(manifest.routes.map((entry) => [entry.path, entry.src]));
    preloads = Object.fromEntries(manifest.routes.map((entry) => [entry.path, entry.preload]));
  },
});
const openPage = (path) => session.open(path);

// The requests that only the development server's machinery makes.
const developmentRequests = (requests) => requests.filter((url) => /\/__tolvek\/(client\?|hmr)/.test(url));

test("pages load their prebuilt bundle, cached for good, and no hot-reload client", async () => {
  const html = await (await fetch(session.server.url + "/blog/hello")).text();
  assert.ok(html.includes(`<script type="module" src="${bundles["/blog/:slug"]}"></script></body>`), html);
  assert.doesNotMatch(html, /__tolvek\/hmr|__tolvek\/client\?/);

  const bundle = await fetch(session.server.url + bundles["/blog/:slug"]);
  assert.equal(bundle.status, 200);
  assert.equal(bundle.headers.get("content-type"), "text/javascript; charset=utf-8");
  assert.equal(bundle.headers.get("cache-control"), "public, max-age=31536000, immutable");
  assert.equal(await bundle.text(), readFileSync(join(session.app, ".tolvek/client", bundles["/blog/:slug"].split("/").pop()), "utf8"));
});

test("the home page hydrates from its prebuilt bundle: the counter counts, the console stays clean", async () => {
  const { page, problems, requests } = await openPage("/");
  await page.locator("#counter").click();
  await page.waitForFunction(() => document.querySelector("#counter")?.textContent === "Clicked 1 times");
  assert.ok(requests.includes(session.server.url + bundles["/"]), requests.join("\n"));
  // React comes from the chunk every page shares, which the document preloads.
  assert.ok(preloads["/"].length > 0);
  for (const chunk of preloads["/"]) assert.ok(requests.includes(session.server.url + chunk), requests.join("\n"));
  assert.deepEqual(preloads["/about"], preloads["/"]);
  assert.deepEqual(developmentRequests(requests), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("route parameters, Tailwind styles and the API route work from the build", async () => {
  const { page, problems, requests } = await openPage("/blog/hello-world");
  assert.equal(await page.locator("#slug").textContent(), "hello-world");
  // A CSS Module: the prebuilt bundle and the server copy of the app agree on its scoped name.
  assert.equal(await page.locator("#post-badge").evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(254, 243, 199)");
  const { page: about, problems: aboutProblems, requests: aboutRequests } = await openPage("/about");
  assert.equal(await about.locator("#about-title").evaluate((el) => getComputedStyle(el).color), "rgb(79, 70, 229)");
  assert.deepEqual(developmentRequests([...requests, ...aboutRequests]), []);
  assert.deepEqual([...problems, ...aboutProblems], []);
  await page.close();
  await about.close();

  const response = await fetch(session.server.url + "/api/hello");
  assert.equal(response.status, 200);
  assert.deepEqual(await response.json(), { message: "Hello from the API" });
});

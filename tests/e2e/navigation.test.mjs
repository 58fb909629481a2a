// Client-side navigation in a real browser, against `tolvek dev` and against `tolvek build` +
// `tolvek start`: links swap the page in place under a root layout that stays mounted, and
// whatever the router cannot show in place ends in a document load. Also the navigate endpoint
// the router asks, over plain HTTP.
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { get } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser } from "./browser-helpers.mjs";
import { makeProject, repoRoot, tolvek } from "./helpers.mjs";
import { navigationApp as app, loadsFile, slowNavigationApp } from "./navigation-app.mjs";
import { startServer } from "./server-helpers.mjs";

// Serves `files` under `tolvek mode` (built first for "start") with a browser, for the tests of
// the describe block that calls it: `project`, `server` and `browser` are set before them.
function servedApp(files, mode) {
  const served = {};
  before(async () => {
    served.project = makeProject(files, { inRepo: true });
    if (mode === "start") {
      const built = tolvek(["build", "--root", served.project.root], { cwd: repoRoot });
      assert.equal(built.status, 0, built.stderr);
    }
    served.server = await startServer(served.project.root, { command: mode });
    served.browser = await launchBrowser();
  });
  after(async () => {
    await served.browser?.close();
    await served.server?.stop();
    if (served.project !== undefined) rmSync(loadsFile(served.project.root), { force: true });
    served.project?.cleanup();
  });
  return served;
}

for (const mode of ["dev", "start"]) {
  describe(`navigation under tolvek ${mode}`, () => {
    const served = servedApp(app, mode);
    let project;
    let server;
    let browser;
    before(() => ({ project, server, browser } = served));

    // A page of the app with its router ready; `documents` lists the document requests it made
    // and `requests` every request.
    async function open(path) {
      const page = await browser.newPage();
      const problems = [];
      const documents = [];
      const requests = [];
      page.on("console", (message) => {
        if (message.type() === "error" || message.type() === "warning") problems.push(message.text());
      });
      page.on("pageerror", (error) => problems.push(String(error)));
      page.on("request", (request) => {
        requests.push(request.url());
        if (request.resourceType() === "document") documents.push(new URL(request.url()).pathname);
      });
      await page.goto(server.url + path);
      await page.waitForFunction(() => globalThis.__TOLVEK_ROUTER__ !== undefined, null, { timeout: 60000 });
      return { page, problems, documents, requests };
    }
    const heading = (page, text) =>
      page.waitForFunction((expected) => document.querySelector("h1")?.textContent === expected, text, { timeout: 60000 });

    test("links between three pages swap the page in place: one document, layout state kept, titles, focus and announcement follow", async () => {
      const { page, problems, documents } = await open("/");
      await page.click("#layout-counter");
      await page.click("#layout-counter");
      const steps = [
        ["#to-two", "Two", "Two", "/two"],
        ["#to-three", "Three 7", "Three 7", "/three/7"],
        ["#to-one", "One", "One", "/"],
      ];
      for (const [link, title, h1, path] of steps) {
        await page.click(link);
        await heading(page, h1);
        assert.equal(new URL(page.url()).pathname, path);
        assert.equal(await page.title(), title);
        assert.equal(await page.textContent("#pathname"), path);
        assert.equal(await page.evaluate(() => document.activeElement?.tagName), "H1");
        assert.equal(await page.textContent("#tolvek-route-announcer"), title);
      }
      assert.equal(await page.textContent("#layout-counter"), "layout 2");
      assert.deepEqual(documents, ["/"]);
      assert.deepEqual(problems, []);
      await page.close();
    });

    test("back restores the scroll position of the page left, and a push starts at the top", async () => {
      const { page, documents } = await open("/");
      await page.evaluate(() => scrollTo(0, 1500));
      // Clicked from script: a pointer click would first scroll the link into view.
      await page.evaluate(() => document.querySelector("#bottom-to-two").click());
      await heading(page, "Two");
      assert.equal(await page.evaluate(() => scrollY), 0);
      await page.goBack();
      await heading(page, "One");
      await page.waitForFunction(() => scrollY === 1500, null, { timeout: 10000 });
      await page.goForward();
      await heading(page, "Two");
      assert.deepEqual(documents, ["/"]);
      await page.close();
    });

    // Each row: the link, what the page shows afterwards, where it ends, and the documents the
    // tab loaded (the first is the page opened).
    const outcomes = [
      { why: "a load() redirect is followed in place", link: "#to-redirect", shows: "Two", at: "/two", documents: ["/"] },
      { why: "a missing route shows the server's 404 page", link: "#to-missing", shows: "Tolvek Error", at: "/missing", documents: ["/", "/missing"], text: "Route not found" },
      { why: "a page whose load() throws is loaded as a document, which tells the truth", link: "#to-throws", shows: "Tolvek Error", at: "/throws", documents: ["/", "/throws"] },
    ];
    for (const row of outcomes) {
      test(row.why, async () => {
        const { page, documents } = await open("/");
        await page.click(row.link);
        await heading(page, row.shows);
        assert.equal(new URL(page.url()).pathname, row.at);
        if (row.text) assert.equal(await page.textContent("pre"), row.text);
        assert.deepEqual(documents, row.documents);
        await page.close();
      });
    }

    // Each row: links clicked from one script, what the page then shows and where. Back from
    // there returns to the page the clicks started from: a navigation leaves one history entry.
    const entries = [
      { why: "a load() redirect followed in place", links: ["#to-redirect"], shows: "Two", at: "/two" },
      { why: "a page whose load() throws, loaded as a document", links: ["#to-throws"], shows: "Tolvek Error", at: "/throws" },
      { why: "a navigation overtaken by another before its page showed", links: ["#to-two", "#to-three"], shows: "Three 7", at: "/three/7" },
    ];
    for (const row of entries) {
      test(`one history entry for ${row.why}`, async () => {
        const { page } = await open("/");
        await page.evaluate((links) => links.forEach((link) => document.querySelector(link).click()), row.links);
        await heading(page, row.shows);
        assert.equal(new URL(page.url()).pathname, row.at);
        await page.goBack();
        await heading(page, "One");
        assert.equal(new URL(page.url()).pathname, "/");
        await page.close();
      });
    }

    test("a link prefetched on hover navigates without any request at click time", async () => {
      const { page, requests } = await open("/");
      // A production document preloads its own chunks: the router's preload comes after them.
      const preloads = await page.evaluate(() => document.querySelectorAll("link[rel=modulepreload]").length);
      await page.hover("#to-three");
      // Waits for the prefetches to have ended and the bundles they preload to have been fetched
      // (the network of a loaded page counts as idle from the start).
      await page.waitForFunction(
        (count) => {
          const added = [...document.querySelectorAll("link[rel=modulepreload]")].slice(count);
          return (
            globalThis.__TOLVEK_ROUTER__.prefetching.size === 0 &&
            added.length > 0 &&
            added.every((link) => performance.getEntriesByName(link.href).length > 0)
          );
        },
        preloads,
        { timeout: 60000 },
      );
      await page.waitForLoadState("networkidle");
      const before = requests.length;
      await page.click("#to-three");
      await heading(page, "Three 7");
      // The pointer may cross other links on its way, which prefetches them: only requests for
      // the page clicked count.
      assert.deepEqual(requests.slice(before).filter((url) => !url.includes("/__tolvek/navigate?path=") || url.includes("three")), []);
      await page.close();
    });

    test("a touch on a link prefetches its page before the tap's click", async () => {
      const { page, requests } = await open("/");
      const before = requests.length;
      await page.dispatchEvent("#to-three", "touchstart");
      await page.waitForFunction(() => globalThis.__TOLVEK_ROUTER__.answers.has("/three/7"), null, { timeout: 60000 });
      assert.ok(requests.slice(before).some((url) => url.includes("/__tolvek/navigate?path=%2Fthree%2F7")));
      await page.close();
    });

    test("a page's CSS Modules rules apply while it is shown in place and go with it", async () => {
      const { page, problems } = await open("/");
      const color = () => page.evaluate(() => getComputedStyle(document.querySelector("h1")).color);
      const pageCss = () => page.evaluate(() => document.querySelector("style[data-tolvek-page-css]")?.textContent ?? null);
      await page.evaluate(() => globalThis.__TOLVEK_ROUTER__.push("/styled"));
      await heading(page, "Styled");
      assert.equal(await color(), "rgb(1, 2, 3)");
      await page.evaluate(() => globalThis.__TOLVEK_ROUTER__.push("/two"));
      await heading(page, "Two");
      assert.equal(await pageCss(), "");
      await page.goBack();
      await heading(page, "Styled");
      assert.equal(await color(), "rgb(1, 2, 3)");
      assert.deepEqual(problems, []);
      await page.close();
    });

    test("router.refresh() shows fresh load() data and keeps the page's client state", async () => {
      const { page } = await open("/two");
      const first = Number(await page.textContent("#loads"));
      await page.click("#page-counter");
      await page.evaluate(() => globalThis.__TOLVEK_ROUTER__.refresh());
      assert.equal(Number(await page.textContent("#loads")), first + 1);
      assert.equal(await page.textContent("#page-counter"), "page 1");
      await page.close();
    });

    // Regression: a page bundle is run once per document, so after a hot-reload refresh a
    // navigation back to a page loaded before would show its old code. It edits page two: the
    // browser tests before it read its heading.
    test("after a page navigated to is edited, it updates in place and later navigations show the new code", { skip: mode !== "dev" }, async () => {
      const { page, documents } = await open("/");
      await page.click("#layout-counter");
      await page.click("#to-two");
      await heading(page, "Two");
      await page.click("#page-counter");
      const file = join(project.root, "app/two/page.tsx");
      writeFileSync(file, readFileSync(file, "utf8").replace("<h1>Two</h1>", "<h1>Two edited</h1>"));
      await heading(page, "Two edited");
      assert.equal(await page.textContent("#page-counter"), "page 1");
      await page.click("#to-one");
      await heading(page, "One");
      await page.click("#to-two");
      await heading(page, "Two edited");
      assert.equal(await page.textContent("#layout-counter"), "layout 1");
      assert.deepEqual(documents, ["/"]);
      await page.close();
    });

    // Regression: every development page bundle carried its own copy of the modules two pages
    // share, so the page navigated to got a second component type and a second context, and the
    // layout's provider did not reach it.
    test("a module two pages share is one instance after navigating: one evaluation, one component type, the layout's context", async () => {
      const { page, documents, problems } = await open("/");
      await page.click("#to-two");
      // Page two's heading may have been edited by the test before.
      await page.waitForSelector("#theme", { timeout: 60000 });
      assert.equal(await page.textContent("#badge"), "two");
      assert.equal(await page.textContent("#theme"), "from the layout");
      assert.deepEqual(await page.evaluate(() => [globalThis.__badgeEvaluations, globalThis.__badgeTypes.size]), [1, 1]);
      assert.deepEqual(documents, ["/"]);
      assert.deepEqual(problems, []);
      await page.close();
    });

    // Regression: Fast Refresh of a layout after a navigation in place. It edits the root
    // layout: the tests after it do not read the layout's button.
    test("a layout edited after navigating updates in place and keeps its state", { skip: mode !== "dev" }, async () => {
      const { page, documents } = await open("/");
      await page.click("#layout-counter");
      await page.click("#layout-counter");
      await page.click("#to-two");
      await page.waitForSelector("#theme", { timeout: 60000 });
      await page.click("#page-counter");
      const file = join(project.root, "app/layout.tsx");
      writeFileSync(file, readFileSync(file, "utf8").replace("layout {count}", "edited layout {count}"));
      await page.waitForFunction(() => document.querySelector("#layout-counter")?.textContent === "edited layout 2", null, { timeout: 60000 });
      assert.equal(await page.textContent("#page-counter"), "page 1");
      assert.equal(await page.textContent("#theme"), "from the layout");
      await page.click("#to-three");
      await heading(page, "Three 7");
      assert.equal(await page.textContent("#layout-counter"), "edited layout 2");
      assert.deepEqual(await page.evaluate(() => globalThis.__badgeEvaluations), 1);
      assert.deepEqual(documents, ["/"]);
      await page.close();
    });

    test("the navigate-route endpoint answers which page a URL is without running its load()", async () => {
      const loads = async () => (await (await fetch(`${server.url}/__tolvek/navigate?path=%2Ftwo`)).json()).pageData.data.loads;
      const rows = [
        { why: "a page with a parameter and a query", path: "/three/7?x=1", status: 200, body: { kind: "page", route: "/three/:id", params: { id: "7" } } },
        { why: "a page with load", path: "/two", status: 200, body: { kind: "page", route: "/two", params: {} } },
        { why: "no route", path: "/missing", status: 404, body: { kind: "not-found" } },
        { why: "another host's path", path: "//example.com/two", status: 400, body: { kind: "error", status: 400 } },
      ];
      const before = await loads();
      for (const row of rows) {
        const response = await fetch(`${server.url}/__tolvek/navigate-route?path=${encodeURIComponent(row.path)}`);
        assert.equal(response.status, row.status, row.why);
        assert.equal(response.headers.get("cache-control"), "no-store", row.why);
        const body = await response.json();
        if (body.kind === "page") {
          const answer = await (await fetch(`${server.url}/__tolvek/navigate?path=${encodeURIComponent(row.path)}`)).json();
          assert.equal(body.script, answer.script, row.why);
          // The shared chunks the bundle imports: production builds have them.
          assert.ok(body.preload.every((chunk) => /^\/__tolvek\/client\/[0-9a-f]+\.js$/.test(chunk)), row.why);
          assert.equal(body.preload.length > 0, mode === "start", row.why);
          delete body.script;
          delete body.preload;
        }
        assert.deepEqual(body, row.body, row.why);
      }
      // One load() for the navigate answer of /two in the table, none for its route.
      assert.equal(await loads(), before + 2);
    });

    test("the navigate-routes endpoint answers, in order, which page each of its paths is, without running load()", async () => {
      const loads = async () => (await (await fetch(`${server.url}/__tolvek/navigate?path=%2Ftwo`)).json()).pageData.data.loads;
      const ask = (paths) => fetch(`${server.url}/__tolvek/navigate-routes?paths=${encodeURIComponent(paths.join("\n"))}`);
      const before = await loads();
      const paths = ["/three/7?x=1", "/two#top", "/missing", "//example.com/two", "", "/three/8"];
      const response = await ask(paths);
      assert.equal(response.status, 200);
      assert.equal(response.headers.get("cache-control"), "no-store");
      const { routes } = await response.json();
      // Each entry is what navigate-route answers for the path (the fragment left off).
      const single = await Promise.all(
        ["/three/7?x=1", "/two", "/missing", "//example.com/two", "", "/three/8"].map(async (path) =>
          (await fetch(`${server.url}/__tolvek/navigate-route?path=${encodeURIComponent(path)}`)).json(),
        ),
      );
      assert.deepEqual(routes, single);
      assert.deepEqual(
        routes.map(({ kind, route, params }) => ({ kind, route, params })),
        [
          { kind: "page", route: "/three/:id", params: { id: "7" } },
          { kind: "page", route: "/two", params: {} },
          { kind: "not-found", route: undefined, params: undefined },
          { kind: "error", route: undefined, params: undefined },
          { kind: "error", route: undefined, params: undefined },
          { kind: "page", route: "/three/:id", params: { id: "8" } },
        ],
      );
      assert.equal(await loads(), before + 1);
      // Bounds: 32 paths at most; "paths" once.
      assert.equal((await ask(Array(32).fill("/two"))).status, 200);
      const tooMany = await ask(Array(33).fill("/two"));
      assert.equal(tooMany.status, 400);
      assert.deepEqual(await tooMany.json(), { kind: "error", status: 400 });
      const twice = await fetch(`${server.url}/__tolvek/navigate-routes?paths=%2F&paths=%2Ftwo`);
      assert.equal(twice.status, 400);
      assert.equal(await twice.text(), "Failed to deserialize query string: duplicate field `paths`");
    });

    test("a click on a link the router looked up loads the page's bundle beside the navigate answer, without asking which page it is", async () => {
      const { page, requests } = await open("/");
      // The links of the page are looked up in one request once it is shown.
      await page.waitForLoadState("networkidle");
      assert.equal(requests.filter((url) => url.includes("/__tolvek/navigate-routes?")).length, 1);
      const before = requests.length;
      // Clicked from script: a pointer crossing other links would prefetch them.
      await page.evaluate(() => document.querySelector("#to-three").click());
      await heading(page, "Three 7");
      const asked = requests.slice(before).map((url) => new URL(url));
      assert.deepEqual(asked.filter((url) => url.pathname.startsWith("/__tolvek/navigate")).map((url) => url.pathname + url.search), [
        "/__tolvek/navigate?path=%2Fthree%2F7",
      ]);
      assert.ok(asked.some((url) => url.pathname.startsWith("/__tolvek/client")), "the page's bundle is loaded");
      await page.close();
    });

    // The endpoint itself: each row a path and the whole answer expected.
    test("the navigate endpoint answers what a URL shows", async () => {
      const rows = [
        { why: "a page without load", path: "/three/7?x=1&x=2", status: 200, body: { kind: "page", route: "/three/:id", params: { id: "7" }, searchParams: { x: ["1", "2"] }, pageData: null, css: "", layouts: ["app/layout.tsx"] } },
        { why: "a page with load", path: "/two", status: 200, body: { kind: "page", route: "/two", params: {}, searchParams: {}, css: "", layouts: ["app/layout.tsx"] } },
        { why: "a redirect", path: "/redirect", status: 200, body: { kind: "redirect", status: 303, location: "/two" } },
        { why: "no route", path: "/missing", status: 404, body: { kind: "not-found" } },
        { why: "a load that throws", path: "/throws", status: 500, body: { kind: "error", status: 500 } },
        { why: "another host's path", path: "//example.com/two", status: 400, body: { kind: "error", status: 400 } },
      ];
      for (const row of rows) {
        const response = await fetch(`${server.url}/__tolvek/navigate?path=${encodeURIComponent(row.path)}`);
        assert.equal(response.status, row.status, row.why);
        assert.equal(response.headers.get("cache-control"), "no-store", row.why);
        const body = await response.json();
        if (body.kind === "page") {
          assert.match(body.script, /^\/__tolvek\/client/, row.why);
          delete body.script;
          if (row.path === "/two") {
            assert.equal(typeof body.pageData.data.loads, "number", row.why);
            delete body.pageData;
          }
        }
        // Development names the failure; production says only that it failed.
        if (body.kind === "error" && body.status === 500) {
          assert.equal(mode === "dev", typeof body.message === "string" && body.message.includes("the secret reason"), row.why);
          if (mode !== "dev") assert.equal(JSON.stringify(body).includes("secret"), false, row.why);
          delete body.message;
        }
        assert.deepEqual(body, row.body, row.why);
      }
      // An answer of 1 KiB or more is compressed like the pages are.
      const long = "q".repeat(2000);
      const big = await fetch(`${server.url}/__tolvek/navigate?path=${encodeURIComponent(`/three/7?q=${long}`)}`, { headers: { "accept-encoding": "gzip" } });
      assert.equal(big.headers.get("content-encoding"), "gzip");
      assert.equal(big.headers.get("vary"), "accept-encoding");
      assert.deepEqual((await big.json()).searchParams, { q: long });
      const post = await fetch(`${server.url}/__tolvek/navigate?path=%2F`, { method: "POST" });
      assert.equal(post.status, 405);
      assert.equal(post.headers.get("allow"), "GET,HEAD");
      // The Host rules of every request apply: development refuses a name it does not answer
      // to; production checks names only when TOLVEK_ALLOWED_HOSTS lists them.
      const refused = await new Promise((resolve, reject) => {
        get({ host: "127.0.0.1", port: server.port, path: "/__tolvek/navigate?path=%2F", headers: { host: "evil.example" } }, (response) => {
          response.resume();
          resolve(response.statusCode);
        }).on("error", reject);
      });
      assert.equal(refused, mode === "dev" ? 403 : 200);
    });
  });
}

for (const mode of ["dev", "start"]) {
  describe(`the loading fallback of a navigation under tolvek ${mode}`, () => {
    const served = servedApp(slowNavigationApp, mode);

    test("while a slow load() runs, the route's loading fallback shows under the mounted layouts, then the page", async () => {
      const page = await served.browser.newPage();
      const problems = [];
      const documents = [];
      page.on("console", (message) => {
        if (message.type() === "error" || message.type() === "warning") problems.push(message.text());
      });
      page.on("pageerror", (error) => problems.push(String(error)));
      page.on("request", (request) => {
        if (request.resourceType() === "document") documents.push(new URL(request.url()).pathname);
      });
      await page.goto(served.server.url + "/");
      await page.waitForFunction(() => globalThis.__TOLVEK_ROUTER__ !== undefined, null, { timeout: 60000 });
      const heading = (text) =>
        page.waitForFunction((expected) => document.querySelector("h1")?.textContent === expected, text, { timeout: 60000 });
      await page.click("#layout-counter");
      // The first visit builds the page's bundle in development, which may take longer than its
      // load(); the second finds it loaded. Clicked from script: a pointer on its way would
      // prefetch the pages of the links it crosses.
      const clickSlow = () => page.evaluate(() => document.querySelector("#to-slow").click());
      await clickSlow();
      await heading("Slow 800");
      await page.click("#to-one");
      await heading("One");
      await clickSlow();
      await page.waitForSelector("#slow-loading", { timeout: 60000 });
      assert.equal(await page.textContent("#slow-loading"), "Loading the slow page from link");
      assert.equal(await page.textContent("#layout-counter"), "layout 1");
      await heading("Slow 800");
      assert.equal(await page.$("#slow-loading"), null);
      assert.equal(new URL(page.url()).pathname, "/slow");
      assert.equal(await page.textContent("#layout-counter"), "layout 1");
      assert.deepEqual(documents, ["/"]);
      assert.deepEqual(problems, []);
      await page.close();
    });
  });
}

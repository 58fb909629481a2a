import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync, symlinkSync } from "node:fs";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";
import { appsRemovedAfterTests, bundlePage, clientRuntime, renderPage } from "../test-fixtures/harness.mjs";
import { createRequire } from "node:module";
import { browserDefines, buildClientUpdate } from "./client-bundle.mjs";
import { originalPositionIn } from "./errors.mjs";
import { openProject } from "./project.mjs";

const app = appsRemovedAfterTests();

describe("client-renderer", () => {
  let envApp;
  before(() => {
    envApp = app({
      "app/page.tsx": `import "./page.css";
export default function Page() {
  return <p>{process.env.TOLVEK_PUBLIC_GREETING}{process.env.TOLVEK_SECRET}{process.env.NODE_ENV}</p>;
}
`,
      "app/page.css": "p { color: red; }\n",
      "app/client.tsx": 'window.addEventListener("load", () => { document.title = "client module ran"; });\n',
    });
  });

  test("bundles for the browser: public variables inlined, private ones not, client.tsx included", async () => {
    const env = { TOLVEK_PUBLIC_GREETING: "hello-public-value", TOLVEK_SECRET: "private-secret-value", TOLVEK_CLIENT_MINIFY: "" };
    const { status, record, stderr } = await bundlePage(envApp, "app/page.tsx", "/", {}, { env });
    assert.equal(status, 0, stderr);
    assert.equal(record.ok, true);
    assert.ok(record.script.includes("hello-public-value"));
    assert.ok(!record.script.includes("private-secret-value"), "a variable without the public prefix must not reach the browser");
    assert.ok(record.script.includes("client module ran"));
    assert.ok(record.script.startsWith('import "/__tolvek/client-runtime?v='), "development bundles import React from the client runtime");
    assert.ok(!record.script.includes("color: red"), "style sheets are not bundled");
  });

  test("the client runtime is React's development build with the refresh runtime installed before react-dom", async () => {
    const { status, record, stderr } = await clientRuntime(envApp);
    assert.equal(status, 0, stderr);
    assert.ok(record.script.includes("react-dom-client.development.js"));
    const install = record.script.indexOf("installFastRefresh()");
    assert.ok(install > 0 && install < record.script.indexOf('shared["react-dom"]'), "the hook must be in place before react-dom loads");
    const switchedOff = await clientRuntime(envApp, { env: { TOLVEK_FAST_REFRESH: "0" } });
    assert.ok(!switchedOff.record.script.includes("installFastRefresh()"));
  });

  test("minifies with React's production build when TOLVEK_CLIENT_MINIFY is 1", async () => {
    const plain = await bundlePage(envApp, "app/page.tsx", "/", {}, { env: { TOLVEK_CLIENT_MINIFY: "", TOLVEK_FAST_REFRESH: "0" } });
    const minified = await bundlePage(envApp, "app/page.tsx", "/", {}, { env: { TOLVEK_CLIENT_MINIFY: "1" } });
    assert.equal(minified.status, 0, minified.stderr);
    assert.ok(!minified.record.script.includes("react-dom-client.development.js"));
    assert.ok(minified.record.script.includes('"production"') || !minified.record.script.includes('"development"'));
    assert.ok(minified.record.script.length * 3 < plain.record.script.length, "the minified bundle is far smaller");
    // Development-only code (the refresh registry, the error overlay and its source-map reader)
    // is dropped while parsing, not merely left unused.
    for (const devOnly of ["__TOLVEK_REFRESH__", "tolvek-error-overlay", "sourceMappingURL"]) {
      assert.ok(!minified.record.script.includes(devOnly), devOnly);
    }
  });

  test("development bundles carry Fast Refresh and an application source map; switches and minified builds drop them", async () => {
    const rows = [
      { why: "development default", env: {}, refresh: true, map: true },
      { why: "TOLVEK_FAST_REFRESH=0 gives the bundle without the refresh runtime", env: { TOLVEK_FAST_REFRESH: "0" }, refresh: false, map: true },
      { why: "TOLVEK_SOURCE_MAPS=0 gives the bundle without a map", env: { TOLVEK_SOURCE_MAPS: "0" }, refresh: true, map: false },
      { why: "NODE_ENV=production (the production server's fallback bundle)", env: { NODE_ENV: "production" }, refresh: false, map: false },
      { why: "production build", env: { TOLVEK_CLIENT_MINIFY: "1" }, refresh: false, map: false },
    ];
    for (const row of rows) {
      const { status, record, stderr } = await bundlePage(envApp, "app/page.tsx", "/", {}, { env: { TOLVEK_CLIENT_MINIFY: "", ...row.env } });
      assert.equal(status, 0, stderr);
      assert.equal(record.script.includes('__TOLVEK_REFRESH__.module("app/page.tsx"'), row.refresh, row.why);
      // Without Fast Refresh the bundle carries React itself, as a production bundle does.
      assert.equal(record.script.startsWith('import "/__tolvek/client-runtime?v='), row.refresh, row.why);
      assert.equal(/\n\/\/# sourceMappingURL=data:application\/json;base64,[A-Za-z0-9+/=]+\n$/.test(record.script), row.map, row.why);
    }
  });

  test("the source map leads a line of the bundle back to the original file and line", async () => {
    const mapped = app({
      "app/page.tsx": `import { fail } from "../components/fail";
export default function Page() {
  return <button onClick={fail}>go</button>;
}
`,
      "components/fail.tsx": `type Reason = { text: string };

export function fail(): never {
  const reason: Reason = { text: "mapped failure" };
  throw new Error(reason.text);
}
`,
    });
    const { status, record, stderr } = await bundlePage(mapped, "app/page.tsx", "/", {}, { env: { TOLVEK_CLIENT_MINIFY: "" } });
    assert.equal(status, 0, stderr);
    const lines = record.script.split("\n");
    const index = lines.findIndex((line) => line.includes("throw new Error(reason.text)"));
    const column = lines[index].indexOf("throw") + 1;
    assert.deepEqual(originalPositionIn(record.script, mapped.root, index + 1, column), {
      file: mapped.file("components/fail.tsx"),
      line: 5,
      column: 3,
    });
    const map = JSON.parse(Buffer.from(record.script.slice(record.script.lastIndexOf("base64,") + 7), "base64").toString("utf8"));
    assert.equal(map.sourcesContent, undefined, "the map carries no source text, so no more of a module reaches the browser than its bundled code");
  });

  test("client.tsx never runs on the server", async () => {
    const { status, record, stderr } = await renderPage(envApp, "app/page.tsx");
    assert.equal(status, 0, stderr);
    assert.equal(record.ok, true);
  });

  test("a syntax error reports esbuild's message with file, line and column", async () => {
    const broken = app({ "app/page.tsx": "export default function Page() {\n  return <p>{</p>;\n}\n" });
    const { status, record } = await bundlePage(broken, "app/page.tsx");
    assert.equal(status, 1);
    assert.equal(record.ok, false);
    assert.equal(record.code, "TOL1300");
    assert.match(record.message, /^Build failed with 1 error:\napp\/page\.tsx:2:\d+: ERROR: /);
  });
});

// The bundle in a real browser, on documents assembled the way the server assembles them.
describe("hydration in Chromium", { skip: browserSkipReason() }, () => {
  let browser;
  let server;
  let origin;
  let documentApp;
  let fragmentApp;

  before(async () => {
    const counter = `import { useState } from "react";
export function Counter() {
  const [count, setCount] = useState(0);
  return <button id="counter" onClick={() => setCount(count + 1)}>clicked {count}</button>;
}
`;
    documentApp = app({
      "app/layout.tsx": `import type { ReactNode } from "react";
export default function RootLayout({ children }: { children: ReactNode }) {
  return <html lang="en"><head><title>whole document</title></head><body><nav>nav</nav>{children}</body></html>;
}
`,
      "app/blog/[slug]/page.tsx": `import { Counter } from "../../../components/counter";
export default function Post({ params }: { params: { slug: string } }) {
  return <main><h1 id="title">version one</h1><p id="slug">{params.slug}</p><Counter /></main>;
}
`,
      "app/blog/[slug]/client.tsx": "(window as any).__clientRuns = ((window as any).__clientRuns ?? 0) + 1;\n",
      "components/counter.tsx": counter,
    });
    fragmentApp = app({
      "app/blog/[slug]/page.tsx": `import { Counter } from "../../../components/counter";
export default function Post({ params }: { params: { slug: string } }) {
  return <main><h1 id="title">version one</h1><p id="slug">{params.slug}</p><Counter /></main>;
}
`,
      "components/counter.tsx": counter,
    });
    server = await startDocumentServer({ "/document": documentApp, "/fragment": fragmentApp });
    origin = `http://127.0.0.1:${server.address().port}`;
    const { chromium } = await import("playwright-core");
    browser = await chromium.launch({ executablePath: chromiumPath(), args: ["--headless", "--no-sandbox", "--disable-gpu"] });
  });

  after(async () => {
    await browser?.close();
    await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  });

  for (const form of ["document", "fragment"]) {
    test(`hydrates the ${form} form, and a second copy of the bundle refreshes instead of hydrating again`, async () => {
      const page = await browser.newPage();
      const problems = [];
      page.on("console", (message) => {
        if (message.type() === "error" || message.type() === "warning") problems.push(message.text());
      });
      page.on("pageerror", (error) => problems.push(error.message));
      const pageApp = form === "document" ? documentApp : fragmentApp;
      try {
        await page.goto(`${origin}/${form}/blog/hello`);
        await page.click("#counter");
        await page.waitForFunction(() => document.querySelector("#counter").textContent === "clicked 1");
        assert.equal(await page.textContent("#slug"), "hello");

        pageApp.write(
          "app/blog/[slug]/page.tsx",
          (await import("node:fs")).readFileSync(pageApp.file("app/blog/[slug]/page.tsx"), "utf8").replace("version one", "version two"),
        );
        await page.evaluate((src) => {
          const script = document.createElement("script");
          script.type = "module";
          script.src = src;
          document.body.appendChild(script);
        }, `/__tolvek/client?path=${encodeURIComponent("/blog/hello")}&t=${Date.now()}`);
        await page.waitForFunction(() => document.querySelector("#title").textContent === "version two");
        assert.equal(await page.locator("#counter").count(), 1);
        await page.click("#counter");
        // Only a component module changed: Fast Refresh kept the counter's state.
        await page.waitForFunction(() => document.querySelector("#counter").textContent === "clicked 2");
        if (form === "document") assert.equal(await page.evaluate(() => window.__clientRuns), 2);
        assert.deepEqual(problems, []);
      } finally {
        await page.close();
      }
    });
  }
});

// The browser's executable: $CHROMIUM, else "chromium" found on the search path.
function chromiumPath() {
  return execFileSync("which", [process.env.CHROMIUM ?? "chromium"], { encoding: "utf8" }).trim();
}

function browserSkipReason() {
  try {
    chromiumPath();
  } catch {
    return "Chromium is not installed";
  }
  try {
    import.meta.resolve("playwright-core");
  } catch {
    return "playwright-core is not installed";
  }
  return false;
}

// Serves `/<prefix>/<path>` as the page `path` of the application mounted at `prefix`, rendered
// by the SSR renderer and assembled like the server does (style element in the head; route
// data, the module script and a trailing script at the end of the body; fragments in the
// document shell), "/__tolvek/client?path=" with the client renderer's bundle and
// "/__tolvek/client-runtime" with the client runtime it imports.
function startDocumentServer(mounts) {
  let lastMount = null;
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, "http://localhost");
    try {
      if (url.pathname === "/__tolvek/client-runtime") {
        const { record } = await clientRuntime(lastMount);
        response.writeHead(record.ok ? 200 : 500, { "content-type": "text/javascript; charset=utf-8" });
        response.end(record.ok ? record.script : `console.error(${JSON.stringify(record.message)});`);
        return;
      }
      if (url.pathname === "/__tolvek/client") {
        const { record } = await bundlePage(lastMount, "app/blog/[slug]/page.tsx", url.searchParams.get("path"), {});
        response.writeHead(record.ok ? 200 : 500, { "content-type": "text/javascript; charset=utf-8" });
        response.end(record.ok ? record.script : `console.error(${JSON.stringify(record.message)});`);
        return;
      }
      const prefix = `/${url.pathname.split("/")[1]}`;
      const mount = mounts[prefix];
      if (mount === undefined) {
        response.writeHead(204).end(); // the browser's favicon request
        return;
      }
      lastMount = mount;
      const pagePath = url.pathname.slice(prefix.length);
      const slug = pagePath.split("/")[2];
      const { record } = await renderPage(mount, "app/blog/[slug]/page.tsx", pagePath, { slug });
      if (!record.ok) throw new Error(record.message);
      response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      response.end(assemble(record.html, { slug }, pagePath));
    } catch (error) {
      response.writeHead(500, { "content-type": "text/plain" }).end(String(error.stack));
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function assemble(html, params, pagePath) {
  const head = "<style data-tolvek-css>body { margin: 0; }\n</style>";
  const body =
    `<script>globalThis.__TOLVEK_ROUTE_PARAMS__ = ${JSON.stringify(params)};globalThis.__TOLVEK_REQUEST_PATH__ = ${JSON.stringify(pagePath)};</script>` +
    `<script type="module" src="/__tolvek/client?path=${encodeURIComponent(pagePath)}"></script>` +
    "<script>\n(() => { globalThis.__hotReloadClient = true; })()</script>";
  if (!/<html/i.test(html)) {
    return `<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">${head}</head><body>${html}${body}</body></html>`;
  }
  const withHead = html.replace(/<\/head>/i, `${head}</head>`);
  return withHead.replace(/<\/body>/i, `${body}</body>`);
}

describe("development bundles share application modules", () => {
  // The version each shared module of a bundle carries, by project-relative file.
  const sharedVersions = (script) =>
    Object.fromEntries(
      [...script.matchAll(/modules\.get\("([^"]+)"\);\s*if \(kept === (?:void 0|undefined) \|\| kept\.version !== "([0-9a-f]{16})"\)/g)].map(
        ([, file, version]) => [file, version],
      ),
    );
  const versionsOf = async (shared, page, pagePath, env = {}) => {
    const { status, record, stderr } = await bundlePage(shared, page, pagePath, {}, { env: { TOLVEK_CLIENT_MINIFY: "", ...env } });
    assert.equal(status, 0, stderr);
    return { script: record.script, versions: sharedVersions(record.script) };
  };

  test("two pages' bundles give a module they share one version, which follows the module's code and its imports' code", async () => {
    const shared = app({
      "app/layout.tsx": `import { Badge } from "../components/badge";\nexport default function Root({ children }) { return <main><Badge />{children}</main>; }\n`,
      "app/page.tsx": `import { Badge } from "../components/badge";\nexport default function One() { return <Badge />; }\n`,
      "app/two/page.tsx": `import { label } from "../../lib/label";\nexport default function Two() { return <p>{label}</p>; }\n`,
      "components/badge.tsx": `import { label } from "../lib/label";\nexport function Badge() { return <b>{label}</b>; }\n`,
      "lib/label.ts": `export const label = "one";\n`,
    });
    const one = await versionsOf(shared, "app/page.tsx", "/");
    const two = await versionsOf(shared, "app/two/page.tsx", "/two");
    assert.deepEqual(Object.keys(one.versions).sort(), ["app/layout.tsx", "app/page.tsx", "components/badge.tsx", "lib/label.ts"]);
    assert.deepEqual(Object.keys(two.versions).sort(), ["app/layout.tsx", "app/two/page.tsx", "components/badge.tsx", "lib/label.ts"]);
    for (const file of ["app/layout.tsx", "components/badge.tsx", "lib/label.ts"]) assert.equal(one.versions[file], two.versions[file], file);
    // Each module's code runs once, from inside its stand-in.
    assert.equal(one.script.split("function Badge()").length, 2);

    shared.write("lib/label.ts", `export const label = "two";\n`);
    const changed = await versionsOf(shared, "app/page.tsx", "/");
    for (const file of ["app/layout.tsx", "app/page.tsx", "components/badge.tsx", "lib/label.ts"]) {
      assert.notEqual(changed.versions[file], one.versions[file], `${file} reaches the edited module`);
    }
    shared.write("app/page.tsx", `import { Badge } from "../components/badge";\nexport default function One() { return <i><Badge /></i>; }\n`);
    const pageEdited = await versionsOf(shared, "app/page.tsx", "/");
    assert.notEqual(pageEdited.versions["app/page.tsx"], changed.versions["app/page.tsx"]);
    for (const file of ["app/layout.tsx", "components/badge.tsx", "lib/label.ts"]) assert.equal(pageEdited.versions[file], changed.versions[file], file);

    const switchedOff = await versionsOf(shared, "app/page.tsx", "/", { TOLVEK_SHARED_MODULES: "0" });
    assert.equal(switchedOff.script.includes("__TOLVEK_MODULES__"), false);
  });

  // Regression guard: a stand-in asked for its module's exports while that module is still
  // running would hand out an empty object for good.
  test("modules that import each other in a cycle keep their own copy; the modules around them are shared", async () => {
    const cyclic = app({
      "app/page.tsx": `import { even } from "../lib/even";\nexport default function Page() { return <p>{String(even(4))}</p>; }\n`,
      "lib/even.ts": `import { odd } from "./odd";\nexport function even(n) { return n === 0 ? true : odd(n - 1); }\n`,
      "lib/odd.ts": `import { even } from "./even";\nexport function odd(n) { return n === 0 ? false : even(n - 1); }\n`,
    });
    const { versions } = await versionsOf(cyclic, "app/page.tsx", "/");
    assert.deepEqual(Object.keys(versions), ["app/page.tsx"]);
  });

  // A hot-reload update: the saved module's code alone, the modules it imports taken from the
  // page's registry. Run here as the page runs it, against the page's globals.
  test("an update holds the saved modules alone, applies against the page's registry, and asks for the whole bundle otherwise", async (t) => {
    const site = app({
      "app/page.tsx": `import { Badge } from "../components/badge";\nexport default function Page() { return <Badge />; }\n`,
      "components/badge.tsx": `import { label } from "../lib/label";\nexport function Badge() { return <b>{label}</b>; }\n`,
      "lib/label.ts": `export const label = "from-the-label-module";\n`,
      "lib/server-only.ts": `import { readFileSync } from "node:fs";\nexport const text = readFileSync("x", "utf8");\n`,
    });
    const project = openProject(site.root);
    const update = async (files, env = {}) => {
      const saved = { ...process.env };
      Object.assign(process.env, env);
      try {
        const built = await buildClientUpdate(project, { changed: files.map((file) => site.file(file)), minify: false, define: browserDefines(false) });
        return built === null ? null : JSON.parse(built.toString());
      } finally {
        for (const name of Object.keys(env)) if (saved[name] === undefined) delete process.env[name]; else process.env[name] = saved[name];
      }
    };
    const script = await update(["components/badge.tsx"]);
    assert.equal(script.split("function Badge()").length, 2);
    assert.ok(!script.includes("from-the-label-module"), "the imported module's code stays out");
    assert.match(script, /__TOLVEK_MODULES__.*get\("lib\/label\.ts"\)/);
    assert.match(script, /\/\/# sourceMappingURL=data:application\/json;base64,[A-Za-z0-9+/=]+\n$/);

    // The page's globals, as the client runtime and the first bundle leave them.
    const react = createRequire(site.file("app/page.tsx"));
    const refreshed = [];
    const wholeBundles = [];
    const reported = [];
    Object.assign(globalThis, {
      __TOLVEK_SHARED_MODULES__: { react: react("react"), "react/jsx-runtime": react("react/jsx-runtime") },
      __TOLVEK_REFRESH__: {
        register() {},
        signature: () => (type) => type,
        module: (id, hash, exports) => reported.push({ id, boundary: typeof exports.Badge === "function" }),
        inPlace: () => reported.every((module) => module.boundary),
        refresh: () => refreshed.push(reported.splice(0).map((module) => module.id)),
      },
      __TOLVEK_HMR_WHOLE_BUNDLE__: () => wholeBundles.push("whole"),
    });
    t.after(() => {
      for (const name of ["__TOLVEK_SHARED_MODULES__", "__TOLVEK_REFRESH__", "__TOLVEK_HMR_WHOLE_BUNDLE__", "__TOLVEK_MODULES__"]) delete globalThis[name];
    });
    const run = async (code) => (await import(`data:text/javascript,${encodeURIComponent(code)}`)).applied;
    globalThis.__TOLVEK_MODULES__ = new Map([
      ["components/badge.tsx", { version: "v1", exports: {} }],
      ["lib/label.ts", { version: "v1", exports: { label: "registered" } }],
    ]);
    assert.equal(await run(script), true);
    assert.deepEqual(refreshed, [["components/badge.tsx"]]);
    const { Badge } = globalThis.__TOLVEK_MODULES__.get("components/badge.tsx").exports;
    assert.equal(Badge().props.children, "registered", "the label comes from the page's registry");
    // A module the page has not loaded: the whole bundle instead.
    globalThis.__TOLVEK_MODULES__.delete("lib/label.ts");
    assert.equal(await run(script.replace("function Badge()", "function Badge( )")), false);
    assert.deepEqual(wholeBundles, ["whole"]);

    // A project reached through a link: esbuild names the saved module by its real path, and the
    // update still holds its code instead of taking it from the registry.
    const link = `${site.root}-link`;
    symlinkSync(site.root, link);
    t.after(() => rmSync(link, { force: true }));
    const viaLink = JSON.parse((await buildClientUpdate(openProject(link), { changed: [`${link}/components/badge.tsx`], minify: false, define: browserDefines(false) })).toString());
    assert.equal(viaLink.split("function Badge()").length, 2);
    assert.ok(!viaLink.includes('get("components/badge.tsx")'));

    // What cannot be an update: a module that does not build for the browser (the renderer then
    // builds the whole bundle, whose own failure, if any, is the one reported), and the switch.
    await assert.rejects(update(["lib/server-only.ts"]));
    assert.equal(await update(["components/badge.tsx"], { TOLVEK_HMR_MODULE_UPDATES: "0" }), null);
  });
});

// The route's boundary files (loading.tsx, error.tsx, not-found.tsx) as the SSR renderer and the
// hydration bundle use them.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { describe, test } from "node:test";
import { appsRemovedAfterTests, bundlePage, renderPage } from "../test-fixtures/harness.mjs";
import { pageTree } from "./page-tree.mjs";

const require = createRequire(import.meta.url);
const React = require("react");
const { renderToString } = require("react-dom/server");

const app = appsRemovedAfterTests();

const layout = (name) =>
  `export default function Layout({ children }: any) { return <section data-layout="${name}">{children}</section>; }\n`;
const text = (component, body) => `export default function ${component}() { return <p>${body}</p>; }\n`;
const throwing = (component, secret) => `export default function ${component}() { throw new Error("${secret}"); }\n`;
const errorBoundary = (name) =>
  `export default function ErrorPage({ error, reset }: any) { return <p data-error="${name}" data-reset={typeof reset}>{error.message}</p>; }\n`;

const files = {
  "app/layout.tsx": `export default function Root({ children }: any) { return <html><body><header>site</header>{children}</body></html>; }\n`,
  "app/error.tsx": errorBoundary("root"),
  "app/not-found.tsx": text("NotFound", "no such page"),
  "app/page.tsx": text("Home", "home"),
  "app/notes/layout.tsx": layout("notes"),
  "app/notes/error.tsx": errorBoundary("notes"),
  "app/notes/not-found.tsx": text("NotFound", "no such note"),
  "app/notes/page.tsx": text("Notes", "notes"),
  "app/notes/broken/page.tsx": throwing("Broken", "secret 4801"),
  "app/notes/loadfail/page.tsx": text("LoadFail", "never"),
  "app/notes/loadfail/server.ts": 'export async function load() { throw new Error("secret 4802"); }\n',
  "app/notes/missing/page.tsx": text("Missing", "never"),
  "app/notes/missing/server.ts": 'import { notFound } from "tolvek/server";\nexport async function load() { return notFound(); }\n',
  "app/shell/layout.tsx": throwing("Shell", "secret 4803"),
  "app/shell/error.tsx": errorBoundary("shell"),
  "app/shell/page.tsx": text("Shell", "never"),
  "app/fallback/error.tsx": throwing("ErrorPage", "secret 4804"),
  "app/fallback/page.tsx": throwing("Fallback", "secret 4805"),
  "app/gone/not-found.tsx": throwing("NotFound", "secret 4806"),
  "app/gone/page.tsx": text("Gone", "never"),
  "app/gone/server.ts": 'import { notFound } from "tolvek/server";\nexport async function load() { return notFound(); }\n',
};

const production = { env: { NODE_ENV: "production" } };
const rootDocument = (inner) => `<!DOCTYPE html><!--tolvek-document--><html><head></head><body><header>site</header>${inner}`;
const serverError = (name) => `<p data-error="${name}" data-reset="function">This page could not be rendered.</p>`;

describe("route boundaries", () => {
  const cases = [
    {
      name: "a page that throws renders the nearest error.tsx inside its folder's layout",
      page: "app/notes/broken/page.tsx",
      status: 500,
      html: `<section data-layout="notes">${serverError("notes")}</section>`,
      boundary: { kind: "error", index: 1 },
    },
    {
      name: "a load() that throws renders the nearest error.tsx the same way",
      page: "app/notes/loadfail/page.tsx",
      status: 500,
      html: `<section data-layout="notes">${serverError("notes")}</section>`,
      boundary: { kind: "error", index: 1 },
    },
    {
      // A folder's error.tsx sits inside its layout, so the layout's own failure goes one up.
      name: "a layout that throws is caught by the error.tsx of the folder above",
      page: "app/shell/page.tsx",
      status: 500,
      html: serverError("root"),
      boundary: { kind: "error", index: 0 },
    },
    {
      name: "an error.tsx that throws hands the error to the next one up",
      page: "app/fallback/page.tsx",
      status: 500,
      html: serverError("root"),
      boundary: { kind: "error", index: 0 },
    },
    {
      name: "notFound() from load() renders the nearest not-found.tsx inside the layouts",
      page: "app/notes/missing/page.tsx",
      status: 404,
      html: `<section data-layout="notes"><p>no such note</p></section>`,
      boundary: { kind: "notFound" },
    },
    {
      name: "a not-found.tsx that throws takes the error road",
      page: "app/gone/page.tsx",
      status: 500,
      html: serverError("root"),
      boundary: { kind: "error", index: 0 },
    },
  ];
  for (const row of cases) {
    test(row.name, async () => {
      const project = app(files);
      const { status, record, stderr } = await renderPage(project, row.page, "/x", {}, production);
      assert.equal(status, 0, stderr);
      assert.equal(record.pageStatus, row.status);
      assert.ok(record.html.startsWith(rootDocument(row.html)), record.html);
      assert.ok(
        record.html.endsWith(`<script>globalThis.__TOLVEK_BOUNDARY__ = ${JSON.stringify(row.boundary)};</script></body></html>`),
        record.html,
      );
      // Nothing of the failure reaches the page; the server's log has it.
      assert.ok(!/secret \d+/.test(record.html), record.html);
      if (row.status === 500) assert.match(stderr, /secret 48\d\d/);
    });
  }

  test("a page that renders carries no boundary state", async () => {
    const { status, record, stderr } = await renderPage(app(files), "app/notes/page.tsx", "/notes", {}, production);
    assert.equal(status, 0, stderr);
    assert.deepEqual(record, { ok: true, html: rootDocument('<section data-layout="notes"><p>notes</p></section></body></html>') });
  });

  test("development shows the failure itself unless the request asks for the production view", async () => {
    const project = app(files);
    const { status, record } = await renderPage(project, "app/notes/broken/page.tsx", "/notes/broken", {});
    assert.equal(status, 1);
    assert.equal(record.ok, false);
    assert.equal(record.message, "secret 4801");
  });

  test("the hydration bundle carries the boundaries of its page", async () => {
    const project = app(files);
    const { status, record, stderr } = await bundlePage(project, "app/notes/broken/page.tsx", "/notes/broken");
    assert.equal(status, 0, stderr);
    for (const marker of ['data-error": "root"', 'data-error": "notes"', "no such note"]) {
      assert.ok(record.script.includes(marker), marker);
    }
    // A boundary of another folder is not the page's.
    assert.ok(!record.script.includes("secret 4806"));
  });

  // renderToString leaves a suspended boundary at its fallback, which shows where the boundary sits.
  test("the nearest loading.tsx is the fallback, inside the layouts of its folder and above", () => {
    const component = (render) => ({ default: render });
    const wrap = (name) => component(({ children }) => React.createElement("div", { "data-layout": name }, children));
    const loading = (name) => component(() => React.createElement("i", null, `loading ${name}`));
    const never = new Promise(() => {});
    const entries = [
      { file: "app/layout.tsx", module: wrap("root") },
      { file: "app/a/layout.tsx", module: wrap("a") },
      { file: "app/a/b/layout.tsx", module: wrap("b") },
      { file: "app/a/b/page.tsx", module: component(() => React.use(never)) },
    ];
    const rows = [
      // loading.tsx in "a" wraps the layout of "b" too.
      { loading: "app/a/loading.tsx", html: '<div data-layout="root"><div data-layout="a"><!--$!--><i>loading a</i><!--/$--></div></div>' },
      { loading: "app/a/b/loading.tsx", html: '<div data-layout="root"><div data-layout="a"><div data-layout="b"><!--$!--><i>loading b</i><!--/$--></div></div></div>' },
    ];
    for (const row of rows) {
      const boundaries = { ...React, loading: { file: row.loading, module: loading(row.loading.split("/").at(-2)) }, errors: [], notFound: null };
      const html = renderToString(pageTree(React.createElement, entries, {}, null, {}, boundaries));
      // React's note on why the boundary is left to the browser is not the point here.
      assert.equal(html.replace(/<template [^]*?<\/template>/, ""), row.html, row.loading);
    }
  });
});

import assert from "node:assert/strict";
import { existsSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { appsRemovedAfterTests, bundlePage, renderPage, runRenderer } from "../test-fixtures/harness.mjs";

const app = appsRemovedAfterTests();

describe("ssr-renderer", () => {
  test("renders the layout chain around the page as a whole document, waiting for Suspense", async () => {
    const blog = app({
      "app/layout.tsx": `import type { ReactNode } from "react";
import "./globals.css";
export default function RootLayout({ children, params }: { children: ReactNode; params: Record<string, string> }) {
  return <html lang="en"><head><title>t</title></head><body><div id="root" data-slug={params.slug}>{children}</div></body></html>;
}
`,
      "app/globals.css": "body { color: red; }\n",
      "app/(blog)/layout.tsx": `export default function BlogLayout({ children, params }: any) {
  return <section id="group" data-slug={params.slug}>{children}</section>;
}
`,
      "app/(blog)/blog/[slug]/page.tsx": `import { Suspense, use } from "react";
import { title } from "./title";
import { Badge } from "../../../../components/badge.jsx";
const later = new Promise<string>((resolve) => setTimeout(() => resolve("loaded later"), 30));
function Later() { return <p id="later">{use(later)}</p>; }
export default function Post({ params }: { params: { slug: string } }) {
  console.log("the page logs while rendering");
  return <article><h1>{title(params.slug)}</h1><Badge /><Suspense fallback={<p>loading</p>}><Later /></Suspense></article>;
}
`,
      "app/(blog)/blog/[slug]/title.ts": "export const title = (slug: string): string => `Post ${slug}`;\n",
      "components/badge.jsx": `export function Badge() { return <span id="badge">badge</span>; }\n`,
    });
    const { status, record, stderr } = await renderPage(blog, "app/(blog)/blog/[slug]/page.tsx", "/blog/hello", { slug: "hello" });
    assert.equal(status, 0, stderr);
    assert.equal(record.ok, true);
    assert.ok(record.html.startsWith("<!DOCTYPE html><!--tolvek-document--><html lang=\"en\">"), record.html);
    assert.ok(
      record.html.includes(
        '<body><div id="root" data-slug="hello"><section id="group" data-slug="hello"><article><h1>Post hello</h1><span id="badge">badge</span>',
      ),
      record.html,
    );
    assert.ok(record.html.includes('<p id="later">loaded later</p>'), record.html);
    assert.ok(!record.html.includes("loading"), "the Suspense fallback must not be in the output");
    assert.ok(stderr.includes("the page logs while rendering"), "the application's console output goes to standard error");
  });

  test("CSS Modules get scoped names that the browser bundle and the production copy share, and their rules", async () => {
    const files = {
      "app/page.tsx": `import a from "../components/a/box.module.css";
import b from "../components/b/box.module.css";
export default function Page() { return <p id="p" className={\`\${a.title} \${b.title}\`}>x</p>; }
`,
      "app/plain/page.tsx": "export default function Plain() { return <p>plain</p>; }\n",
      "components/a/box.module.css": ".title { color: red; }\n",
      "components/b/box.module.css": ".title { color: blue; }\n:global(.dark) .title { color: white; }\n",
    };
    // The production build serves pages from a copy of the app and its folders under .tolvek/server.
    for (const [name, text] of Object.entries(files)) files[`.tolvek/server/${name}`] = text;
    const site = app(files);
    const { status, record, stderr } = await renderPage(site, "app/page.tsx");
    assert.equal(status, 0, stderr);
    const [a, b] = /class="([^"]+)"/.exec(record.html)[1].split(" ");
    assert.match(a, /^box_[0-9a-f]{6}_title$/);
    assert.match(b, /^box_[0-9a-f]{6}_title$/);
    assert.notEqual(a, b, "two files of the same name keep their classes apart");
    // The rules in import order, scoped; :global() stays as written.
    const [hashA, hashB] = [a, b].map((name) => name.split("_")[1]);
    assert.equal(
      record.css,
      `/* components/a/box-${hashA}.module.css */\n.${a} {\n  color: red;\n}\n` +
        `/* components/b/box-${hashB}.module.css */\n.${b} {\n  color: blue;\n}\n.dark .${b} {\n  color: white;\n}\n`,
    );

    const bundle = await bundlePage(site, "app/page.tsx");
    assert.equal(bundle.record.ok, true, bundle.stderr);
    assert.ok(bundle.record.script.includes(`title: "${a}"`) && bundle.record.script.includes(`title: "${b}"`));

    const serverApp = path.join(site.root, ".tolvek/server/app");
    const production = await runRenderer("ssr-renderer.mjs", [site.root, serverApp, path.join(serverApp, "page.tsx"), "/", "{}"]);
    assert.equal(production.record.ok, true, production.stderr);
    assert.ok(production.record.html.includes(`class="${a} ${b}"`), production.record.html);

    const plain = await renderPage(site, "app/plain/page.tsx");
    assert.deepEqual(Object.keys(plain.record), ["ok", "html"], "a page without CSS Modules keeps the plain record");

    // Edits of a module and of a style sheet it imports reach the next render, past the build cache.
    site.write("components/a/base.css", ".base { margin: 0; }\n");
    site.write("components/a/box.module.css", '@import "./base.css";\n.title { color: green; }\n');
    assert.match((await renderPage(site, "app/page.tsx")).record.css, /\.base \{\n  margin: 0;\n\}[^]*color: green/);
    site.write("components/a/base.css", ".base { margin: 1px; }\n");
    assert.match((await renderPage(site, "app/page.tsx")).record.css, /margin: 1px/);
  });

  test("gives the page the data of its server module's load, in the HTML but never in the browser bundle", async () => {
    const shop = app({
      "app/shop/[id]/page.tsx": `export default function Shop({ params, data }: { params: { id: string }; data: { item: string; at: string } }) {
  return <p id="item" data-id={params.id}>{data.item} {data.at}</p>;
}
`,
      "app/shop/[id]/server.ts": `import { lookUp } from "../../../server/catalog";
export async function load({ params }: { params: { id: string } }) {
  return { item: lookUp(params.id), at: new Date(0), dropped: undefined };
}
`,
      "server/catalog.ts": `"server-only";
const secret = "TOP-SECRET-CATALOG";
export const lookUp = (id: string): string => \`\${secret} </script> #\${id}\`;
`,
    });
    const { status, record, stderr } = await renderPage(shop, "app/shop/[id]/page.tsx", "/shop/7", { id: "7" });
    assert.equal(status, 0, stderr);
    // The page sees the value after a trip through JSON (the Date as its text), as the browser will.
    const json = '{"item":"TOP-SECRET-CATALOG \\u003c/script\\u003e #7","at":"1970-01-01T00:00:00.000Z"}';
    assert.equal(
      record.html,
      '<p id="item" data-id="7">TOP-SECRET-CATALOG &lt;/script&gt; #7<!-- --> <!-- -->1970-01-01T00:00:00.000Z</p>' +
        `<script>globalThis.__TOLVEK_PAGE_DATA__ = ${json};</script>`,
    );
    const bundle = await bundlePage(shop, "app/shop/[id]/page.tsx", "/shop/7", { id: "7" });
    assert.equal(bundle.record.ok, true, bundle.stderr);
    assert.ok(!bundle.record.script.includes("TOP-SECRET"), "server.ts and its imports must stay out of the bundle");
  });

  test("a load that returns what JSON cannot carry, or throws, fails naming the server module", async () => {
    const rows = [
      ["return { format: () => 1 };", 'The load function of app/server.ts returned a function at "format", which cannot be sent to the browser as JSON; return plain data (objects, arrays, strings, numbers, booleans, null).'],
      ["const a: any = {}; a.self = a; return a;", /^The load function of app\/server\.ts returned a value JSON cannot carry \(Converting circular structure to JSON/],
      ['throw new Error("database down");', "database down"],
    ];
    for (const [body, message] of rows) {
      const broken = app({
        "app/page.tsx": "export default function Page() { return <p />; }\n",
        "app/server.ts": `export function load() { ${body} }\n`,
      });
      const { record } = await renderPage(broken, "app/page.tsx");
      assert.equal(record.ok, false);
      assert.equal(record.code, "TOL1100");
      if (typeof message === "string") assert.equal(record.message, message);
      else assert.match(record.message, message);
    }
  });

  test("a page rendered in one pass reads exactly as through the renderer that waits, and one that suspends or fails still waits", async () => {
    const layout = `import type { ReactNode } from "react";
export default function Layout({ children }: { children: ReactNode }) {
  return <html lang="en"><body>{children}</body></html>;
}
`;
    const pages = {
      // Hoisted head elements, ids, a boundary that does not suspend, a form with an action.
      "a whole document": `import { Suspense, useId } from "react";
import { preload } from "react-dom";
function Field() { const id = useId(); return <label htmlFor={id}>{id}<input id={id} defaultValue="v" /></label>; }
export default function Page() {
  preload("/font.woff2", { as: "font", type: "font/woff2" });
  return <main><title>Inner</title><meta name="description" content="d" /><link rel="stylesheet" href="/a.css" precedence="default" />
    <Field /><Suspense fallback={<b>…</b>}><p>in {1} of {2}</p><Field /></Suspense><form action={async () => {}}><button>go</button></form></main>;
}
`,
      "a boundary that suspends": `import { Suspense, use } from "react";
const later = new Promise<string>((resolve) => setTimeout(() => resolve("loaded later"), 20));
function Later() { return <p id="later">{use(later)}</p>; }
export default function Page() { return <Suspense fallback={<p>loading</p>}><Later /></Suspense>; }
`,
      "a page that suspends outside any boundary": `import { use } from "react";
const later = new Promise<string>((resolve) => setTimeout(() => resolve("loaded later"), 20));
export default function Page() { return <p id="later">{use(later)}</p>; }
`,
      "a boundary whose content fails": `import { Suspense } from "react";
function Broken(): never { throw new Error("broken part"); }
export default function Page() { return <Suspense fallback={<p>left to the browser</p>}><Broken /></Suspense>; }
`,
    };
    for (const [name, page] of Object.entries(pages)) {
      const files = { "app/page.tsx": page };
      const withLayout = app({ ...files, "app/layout.tsx": layout });
      const fragment = app(files);
      for (const site of [withLayout, fragment]) {
        const [once, waiting] = await Promise.all([
          renderPage(site, "app/page.tsx"),
          renderPage(site, "app/page.tsx", "/", {}, { env: { TOLVEK_RENDER_AT_ONCE: "0" } }),
        ]);
        const what = `${name}${site === fragment ? " (fragment)" : ""}`;
        assert.equal(once.status, 0, `${what}: ${once.stderr}`);
        assert.equal(once.record.html, waiting.record.html, what);
        if (name.includes("suspend")) assert.ok(once.record.html.includes('<p id="later">loaded later</p>'), `${what}: ${once.record.html}`);
      }
    }
  });

  test("renders a page without layouts as a fragment, in a workspace member without node_modules", async () => {
    const plain = app({ "app/page.tsx": 'export default function Home() { return <main id="home">Hello</main>; }\n' }, { ownNodeModules: false });
    const { status, record } = await renderPage(plain, "app/page.tsx");
    assert.equal(status, 0);
    assert.deepEqual(record, { ok: true, html: '<main id="home">Hello</main>' });
  });

  test("loads packages (not their style sheets) from the application's node_modules with the application's one React", async () => {
    const withPackage = app({
      "node_modules/use-greeting/package.json": JSON.stringify({ name: "use-greeting", main: "index.js" }),
      "node_modules/use-greeting/index.js":
        'const { useState } = require("react");\nmodule.exports = function useGreeting() { return useState("hello from a package")[0]; };\n',
      "node_modules/use-greeting/styles.css": "p { color: red; }\n",
      "app/page.tsx":
        'import useGreeting from "use-greeting";\nimport "use-greeting/styles.css";\nexport default function Page() { return <p>{useGreeting()}</p>; }\n',
    });
    const { status, record, stderr } = await renderPage(withPackage, "app/page.tsx");
    assert.equal(status, 0, stderr);
    assert.deepEqual(record, { ok: true, html: "<p>hello from a package</p>" });
  });

  test("works for an application with React installed in its own node_modules, caching there", async () => {
    const own = app(
      { "app/page.tsx": "export default function Page() { return <p>own React</p>; }\n" },
      { outsideWorkspace: true, linkPackages: ["react", "react-dom"] },
    );
    const { status, record, stderr } = await renderPage(own, "app/page.tsx");
    assert.equal(status, 0, stderr);
    assert.deepEqual(record, { ok: true, html: "<p>own React</p>" });
    assert.ok(existsSync(path.join(own.root, "node_modules", ".cache", "tolvek")));
  });

  test("renders edited sources, including same-sized edits of imported modules", async () => {
    const edited = app({
      "app/page.tsx": 'import { word } from "./word";\nexport default function Page() { return <p>{word} first</p>; }\n',
      "app/word.ts": 'export const word = "alpha";\n',
    });
    assert.equal((await renderPage(edited, "app/page.tsx")).record.html, "<p>alpha<!-- --> first</p>");
    edited.write("app/page.tsx", 'import { word } from "./word";\nexport default function Page() { return <p>{word} again</p>; }\n');
    assert.equal((await renderPage(edited, "app/page.tsx")).record.html, "<p>alpha<!-- --> again</p>");
    edited.write("app/word.ts", 'export const word = "omega";\n');
    assert.equal((await renderPage(edited, "app/page.tsx")).record.html, "<p>omega<!-- --> again</p>");
  });

  test("renders correctly when several renders start on an empty cache at once, and after the cache is damaged", async () => {
    const fresh = app({
      "app/layout.tsx": 'export default function Layout({ children }: any) { return <html><body>{children}</body></html>; }\n',
      "app/page.tsx": "export default function Page() { return <p>concurrent</p>; }\n",
    });
    const expected = "<!DOCTYPE html><!--tolvek-document--><html><head></head><body><p>concurrent</p></body></html>";
    const results = await Promise.all([1, 2, 3, 4].map(() => renderPage(fresh, "app/page.tsx")));
    for (const { status, record, stderr } of results) {
      assert.equal(status, 0, stderr);
      assert.deepEqual(record, { ok: true, html: expected });
    }
    const cacheDir = path.join(fresh.root, "node_modules", ".cache", "tolvek");
    const entries = readdirSync(cacheDir);
    assert.ok(entries.length >= 3, `a server bundle, React and its code cache: ${entries}`);
    assert.ok(!entries.some((name) => name.endsWith(".tmp")), "no temporary files are left behind");
    for (const name of entries) writeFileSync(path.join(cacheDir, name), "damaged\n");
    const again = await renderPage(fresh, "app/page.tsx");
    assert.deepEqual(again.record, { ok: true, html: expected });
  });

  // Each row: the application's files, then what the failure record must say.
  const failures = [
    {
      name: "a page that throws reports the thrown message and a stack into the page's source",
      files: { "app/page.tsx": 'export default function Page(): never {\n  throw new Error("page exploded");\n}\n' },
      message: "page exploded",
      stack: (root) => `${path.join(root, "app", "page.tsx")}:2:9`,
    },
    {
      name: "a syntax error reports esbuild's message with file, line and column",
      files: { "app/page.tsx": "export default function Page() {\n  return <main>oops</div>;\n}\n" },
      message: () =>
        'Build failed with 1 error:\napp/page.tsx:2:21: ERROR: Unexpected closing "div" tag does not match opening "main" tag',
      stack: () => "app/page.tsx:2:21:",
    },
    {
      name: "a layout without a default export is named",
      files: {
        "app/layout.tsx": "export function Layout() { return null; }\n",
        "app/page.tsx": "export default function Page() { return <p />; }\n",
      },
      message:
        "The layout module app/layout.tsx has no default export that is a React component; add `export default function Layout(...) { ... }`.",
    },
    {
      name: "a page waiting for a promise that never settles still gets a record",
      files: { "app/page.tsx": 'import { use } from "react";\nexport default function Page() { return <p>{use(new Promise<string>(() => {}))}</p>; }\n' },
      message:
        "The renderer stopped before it had a result: the code it ran waits for a promise that can never settle.",
    },
  ];
  for (const row of failures) {
    test(row.name, async () => {
      const failing = app(row.files);
      const { status, record, stdout } = await renderPage(failing, "app/page.tsx");
      assert.equal(status, 1);
      assert.ok(record, `standard output must be one JSON document: ${stdout}`);
      assert.equal(record.ok, false);
      assert.equal(record.code, "TOL1100");
      const message = typeof row.message === "function" ? row.message(failing.root) : row.message;
      assert.equal(record.message, message);
      if (row.stack) assert.ok(record.stack.includes(row.stack(failing.root)), record.stack);
    });
  }

  // Both renderers look React up the same way; each row leaves out what its project lacks.
  const withoutReact = [
    {
      renderer: "the server renderer",
      run: renderPage,
      code: "TOL1100",
      options: { outsideWorkspace: true, ownNodeModules: false },
      missing: '"react" and "react-dom" could not be found in its node_modules. Install them in the project with: npm install react react-dom',
    },
    {
      renderer: "the client renderer",
      run: bundlePage,
      code: "TOL1300",
      options: { outsideWorkspace: true, linkPackages: ["react"] },
      missing: '"react-dom" could not be found in its node_modules. Install it in the project with: npm install react-dom',
    },
  ];
  for (const { renderer, run, code, options, missing } of withoutReact) {
    test(`an application without React is told by ${renderer} which packages to install`, async () => {
      const bare = app({ "app/page.tsx": "export default function Page() { return <p />; }\n" }, options);
      const { status, record } = await run(bare, "app/page.tsx");
      assert.equal(status, 1);
      assert.deepEqual(record, {
        ok: false,
        code,
        message: `React is not installed for the project at ${bare.root}: ${missing}`,
        stack: null,
      });
    });
  }

  test("a wrong number of arguments is a failure record", async () => {
    const { status, record } = await runRenderer("ssr-renderer.mjs", ["/tmp", "{}"]);
    assert.equal(status, 1);
    assert.equal(
      record.message,
      "ssr renderer expects 5 arguments (project root, app directory, route file, page path, route parameters as JSON) but received 2.",
    );
  });
});

// Route boundary files through the server: the status each answer gets, the layouts around the
// boundary, and what development and production reveal of a failure.
import assert from "node:assert/strict";
import { test } from "node:test";
import { makeProject, repoRoot, tolvek } from "./helpers.mjs";
import { launchBrowser, openPage } from "./browser-helpers.mjs";
import { startServer } from "./server-helpers.mjs";

const files = {
  "package.json": '{ "name": "boundaries", "private": true, "type": "module" }\n',
  "app/layout.tsx": 'export default function Root({ children }: any) { return <html><body><header>site</header>{children}</body></html>; }\n',
  "app/error.tsx": 'export default function ErrorPage({ error }: any) { return <p id="root-error">{error.message}</p>; }\n',
  "app/not-found.tsx": 'export default function NotFound() { return <p id="not-found">no such page</p>; }\n',
  "app/page.tsx": "export default function Home() { return <p>home</p>; }\n",
  "app/notes/layout.tsx": 'export default function Notes({ children }: any) { return <section id="notes">{children}</section>; }\n',
  "app/notes/error.tsx":
    'export default function NotesError({ error, reset }: any) { return <p id="notes-error" onClick={reset}>{error.message}</p>; }\n',
  "app/notes/clicky/page.tsx": `import { useState } from "react";
export default function Clicky() {
  const [fail, setFail] = useState(false);
  if (fail) throw new Error("clicked into a failure");
  return <button id="fail" onClick={() => setFail(true)}>fail</button>;
}
`,
  "app/notes/page.tsx": "export default function Notes() { return <p>notes</p>; }\n",
  "app/notes/broken/page.tsx": 'export default function Broken() { throw new Error("secret 4901"); }\n',
  "app/notes/missing/page.tsx": "export default function Missing() { return <p>never</p>; }\n",
  "app/notes/missing/server.ts": 'import { notFound } from "tolvek/server";\nexport async function load() { return notFound(); }\n',
};

const hidden = "This page could not be rendered.";

async function get(server, path, headers = {}) {
  const response = await fetch(server.url + path, { headers });
  return { status: response.status, body: await response.text() };
}

test("boundary files answer failures and missing pages inside the site's layouts", { timeout: 180000 }, async (t) => {
  const project = makeProject(files, { inRepo: true });
  t.after(project.cleanup);
  const routes = tolvek(["routes", "--root", project.root], { cwd: repoRoot });
  assert.equal(routes.status, 0, routes.stderr);
  assert.ok(!/error|not-found|loading/.test(routes.stdout), `boundary files are not routes:\n${routes.stdout}`);
  const build = tolvek(["build", "--root", project.root], { cwd: repoRoot });
  assert.equal(build.status, 0, build.stderr);
  const dev = await startServer(project.root, { command: "dev" });
  const start = await startServer(project.root, { command: "start" });
  t.after(() => Promise.all([dev.stop(), start.stop()]));

  const productionView = { "x-tolvek-error-view": "production" };
  const rows = [
    // [why, server, path, headers, status, what the body holds]
    ["production: a page that throws gets its folder's error.tsx", start, "/notes/broken", {}, 500, `<section id="notes"><p id="notes-error">${hidden}</p></section>`],
    ["development asking for the production view sees the same", dev, "/notes/broken", productionView, 500, `<section id="notes"><p id="notes-error">${hidden}</p></section>`],
    // The nearest not-found.tsx is the root's: it sits inside the root layout only.
    ["notFound() from load() gets the nearest not-found.tsx", start, "/notes/missing", {}, 404, '<header>site</header><p id="not-found">no such page</p><script>'],
    ["an unmatched path gets the root not-found.tsx in the root layout", start, "/no/such/page", {}, 404, '<header>site</header><p id="not-found">no such page</p>'],
    ["the same in development", dev, "/no/such/page", {}, 404, '<header>site</header><p id="not-found">no such page</p>'],
    ["a page that renders is untouched", start, "/notes", {}, 200, '<section id="notes"><p>notes</p></section>'],
  ];
  for (const [why, server, path, headers, status, holds] of rows) {
    await t.test(why, async () => {
      const answer = await get(server, path, headers);
      assert.equal(answer.status, status, answer.body);
      assert.ok(answer.body.includes(holds), answer.body);
      assert.ok(!answer.body.includes("secret 4901"), "the page reveals nothing of the error");
    });
  }

  await t.test("development keeps the developer's error page", async () => {
    const answer = await get(dev, "/notes/broken");
    assert.equal(answer.status, 500);
    assert.ok(answer.body.includes("secret 4901"), answer.body);
    assert.ok(answer.body.includes("<h1>Tolvek Error</h1>"), answer.body);
  });

  await t.test("pages with boundaries hydrate in the browser; error.tsx catches and resets", async () => {
    const browser = await launchBrowser();
    try {
      for (const path of ["/notes/missing", "/notes/broken"]) {
        const { page, problems } = await openPage(browser, start.url + path);
        await page.waitForFunction(() => globalThis.__TOLVEK_ROOT__ !== undefined);
        // The document's own status is the one console line a 404 or 500 page may have.
        assert.deepEqual(problems.filter((text) => !text.startsWith("Failed to load resource")), [], path);
        await page.close();
      }
      const { page } = await openPage(browser, start.url + "/notes/clicky");
      await page.waitForFunction(() => globalThis.__TOLVEK_ROOT__ !== undefined);
      await page.click("#fail");
      assert.equal(await page.textContent("#notes-error"), "clicked into a failure");
      await page.click("#notes-error");
      await page.waitForSelector("#fail");
    } finally {
      await browser.close();
    }
  });

  await t.test("the unmatched not-found page loads no hydration bundle", async () => {
    const answer = await get(start, "/no/such/page");
    assert.ok(!answer.body.includes('type="module"'), answer.body);
  });
});

test("without not-found.tsx an unmatched path keeps the plain 404 page", { timeout: 60000 }, async (t) => {
  const project = makeProject({ "app/page.tsx": "export default function Home() { return <p>home</p>; }\n" }, { inRepo: true });
  t.after(project.cleanup);
  const dev = await startServer(project.root, { command: "dev" });
  t.after(() => dev.stop());
  const answer = await get(dev, "/nope");
  assert.deepEqual(answer, {
    status: 404,
    body: "<!doctype html><html><body><main><h1>Tolvek Error</h1><pre>Route not found</pre></main></body></html>",
  });
});

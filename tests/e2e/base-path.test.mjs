// An application mounted under TOLVEK_BASE_PATH, through the running binary in dev and start:
// every address under the prefix answers, nothing outside it does, the documents write the
// prefix into their addresses, and a malformed prefix stops the server before it listens.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser } from "./browser-helpers.mjs";
import { makeProject, repoRoot, tolvek, tolvekBin } from "./helpers.mjs";
import { startServer } from "./server-helpers.mjs";

const FILES = {
  "app/page.tsx": 'import { Link } from "tolvek/client";\nexport default function Home() { return <main><h1>Home</h1><Link href="/notes">Notes</Link></main>; }\n',
  "app/notes/page.tsx": "export default function Notes() { return <h1>Notes</h1>; }\n",
  "app/notes/action.ts": "export const create = (form: { title?: string }) => ({ created: form.title });\n",
  "app/api/echo/route.ts": "export const GET = (request: Request) => ({ url: request.url });\n",
  "public/robots.txt": "User-agent: *\n",
  "public/tolvek.png": "png",
};

const BASE = "/app";

async function send(server, path, { method = "GET", headers = {}, body } = {}) {
  const response = await fetch(`http://127.0.0.1:${server.port}${path}`, { method, headers, body, redirect: "manual" });
  return { status: response.status, headers: response.headers, text: await response.text() };
}

// The client file a production document names, or the development endpoint's address.
function scriptAddress(document) {
  return /<script type="module" src="([^"]+)"><\/script>/.exec(document)?.[1];
}

for (const command of ["dev", "start"]) {
  describe(`TOLVEK_BASE_PATH=/app under ${command}`, () => {
    let project;
    let server;
    before(async () => {
      project = makeProject(FILES, { inRepo: true });
      if (command === "start") {
        const built = tolvek(["build", "--root", project.root], { cwd: repoRoot });
        assert.equal(built.status, 0, built.stderr);
      }
      server = await startServer(project.root, { command, env: { TOLVEK_BASE_PATH: BASE } });
    });
    after(async () => {
      await server?.stop();
      project?.cleanup();
    });

    // Each row: a request, its status, and a check of the answer.
    const rows = [
      { why: "the home page", path: "/app/", status: 200, body: "<h1>Home</h1>" },
      { why: "exactly the prefix, without a slash, is the home page too", path: "/app", status: 200, body: "<h1>Home</h1>" },
      { why: "a page", path: "/app/notes", status: 200, body: "<h1>Notes</h1>" },
      { why: "an API route sees the full URL, prefix included", path: "/app/api/echo?a=1", status: 200, json: (port) => ({ url: `http://127.0.0.1:${port}/app/api/echo?a=1` }) },
      { why: "a public file", path: "/app/robots.txt", status: 200, body: "User-agent: *\n" },
      { why: "the health endpoint", path: "/app/__tolvek/health", status: 200 },
      { why: "the navigate endpoint, with the application's path", path: "/app/__tolvek/navigate?path=%2Fnotes", status: 200, navigate: true },
      { why: "a page outside the prefix", path: "/notes", status: 404, body: "Route not found" },
      { why: "the root outside the prefix", path: "/", status: 404, body: "Route not found" },
      { why: "a public file outside the prefix", path: "/robots.txt", status: 404, body: "Route not found" },
      { why: "an endpoint outside the prefix", path: "/__tolvek/health", status: 404, body: "Route not found" },
      { why: "a path that only starts with the prefix's letters", path: "/apple", status: 404, body: "Route not found" },
    ];
    for (const row of rows) {
      test(`${row.path}: ${row.why}`, async () => {
        const answer = await send(server, row.path);
        assert.equal(answer.status, row.status, answer.text);
        if (row.body) assert.ok(answer.text.includes(row.body), answer.text);
        if (row.json) assert.deepEqual(JSON.parse(answer.text), row.json(server.port));
        if (row.navigate) {
          const navigation = JSON.parse(answer.text);
          assert.equal(navigation.kind, "page");
          assert.ok(navigation.script.startsWith("/app/__tolvek/client"), navigation.script);
        }
      });
    }

    test("the document writes the prefix into the client script, favicon and base path global", async () => {
      const answer = await send(server, "/app/notes");
      assert.ok(answer.text.includes('<link rel="icon" type="image/png" href="/app/tolvek.png">'), answer.text);
      assert.ok(answer.text.includes('globalThis.__TOLVEK_BASE_PATH__ = "/app";'), answer.text);
      const script = scriptAddress(answer.text);
      assert.ok(script?.startsWith("/app/__tolvek/client"), script);
      for (const [, preload] of answer.text.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)) {
        assert.ok(preload.startsWith("/app/__tolvek/client/"), preload);
      }
      const client = await send(server, script);
      assert.equal(client.status, 200, client.text);
      assert.match(client.headers.get("content-type"), /^text\/javascript/);
      if (command === "dev") assert.ok(client.text.includes('"/app/__tolvek/client-runtime?v='), "the bundle imports the runtime under the prefix");
    });

    test("an action under the prefix answers, and a form post goes back to the page under the prefix", async () => {
      const origin = `http://127.0.0.1:${server.port}`;
      const headers = { "content-type": "application/x-www-form-urlencoded", origin };
      const called = await send(server, "/app/__tolvek/action?path=/notes&name=create", { method: "POST", headers, body: "title=t" });
      assert.deepEqual([called.status, called.text], [200, '{"created":"t"}']);
      const posted = await send(server, "/app/__tolvek/action?path=/notes&name=create&form=1", { method: "POST", headers, body: "title=t" });
      assert.deepEqual([posted.status, posted.headers.get("location")], [303, "/app/notes"]);
      const outside = await send(server, "/__tolvek/action?path=/notes&name=create", { method: "POST", headers, body: "title=t" });
      assert.equal(outside.status, 404);
    });

    test("in a browser the page hydrates under the prefix and a Link navigates in place" +
      (command === "dev" ? ", and hot reload updates it" : ""), async () => {
      const browser = await launchBrowser();
      try {
        const page = await browser.newPage();
        const problems = [];
        const documents = [];
        const sockets = [];
        page.on("console", (message) => {
          if (message.type() === "error" || message.type() === "warning") problems.push(message.text());
        });
        page.on("pageerror", (error) => problems.push(String(error)));
        page.on("request", (request) => {
          if (request.resourceType() === "document") documents.push(new URL(request.url()).pathname);
        });
        page.on("websocket", (socket) => sockets.push(new URL(socket.url()).pathname));
        await page.goto(`http://127.0.0.1:${server.port}/app/`);
        await page.waitForFunction(() => globalThis.__TOLVEK_ROUTER__ !== undefined, null, { timeout: 60000 });
        await page.click("a[href='/app/notes']");
        await page.waitForFunction(() => document.querySelector("h1")?.textContent === "Notes", null, { timeout: 60000 });
        assert.equal(new URL(page.url()).pathname, "/app/notes");
        assert.deepEqual(documents, ["/app/"], "the link navigated in place, without a document load");
        if (command === "dev") {
          assert.deepEqual(sockets, ["/app/__tolvek/hmr"]);
          writeFileSync(join(project.root, "app/notes/page.tsx"), "export default function Notes() { return <h1>Notes, edited</h1>; }\n");
          await page.waitForFunction(() => document.querySelector("h1")?.textContent === "Notes, edited", null, { timeout: 60000 });
        }
        assert.deepEqual(problems, []);
      } finally {
        await browser.close();
      }
    });
  });
}

describe("a malformed TOLVEK_BASE_PATH stops the server", () => {
  let project;
  before(() => {
    project = makeProject(FILES, { inRepo: true });
  });
  after(() => project?.cleanup());

  // Each row: the value and why the server must refuse it.
  const rows = [
    { why: "no leading slash", value: "app" },
    { why: "a trailing slash", value: "/app/" },
    { why: "the root alone", value: "/" },
    { why: "an empty segment", value: "/a//b" },
    { why: "a dot-dot segment", value: "/a/.." },
    { why: "a character outside a path segment", value: "/a b" },
    { why: "a character that needs escaping in HTML", value: '/a"b' },
    { why: "an escape sequence", value: "/a%2Fb" },
  ];
  for (const row of rows) {
    for (const command of ["dev", "start"]) {
      test(`${command} with ${JSON.stringify(row.value)}: ${row.why}`, () => {
        const run = spawnSync(tolvekBin, [command, "--root", project.root, "--port", "0"], {
          cwd: repoRoot,
          env: { ...process.env, TOLVEK_BASE_PATH: row.value },
          encoding: "utf8",
          timeout: 15000,
        });
        assert.notEqual(run.status, 0, run.stdout);
        assert.ok(
          run.stderr.includes(
            `TOLVEK_BASE_PATH must look like "/app": a "/" before each segment, no "/" at the end, and only letters, digits and -._~ in segments (no "." or ".." segment), not "${row.value}"`,
          ),
          run.stderr,
        );
        assert.ok(!run.stdout.includes("listening"), run.stdout);
      });
    }
  }
});

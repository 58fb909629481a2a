// Black-box tests of `tolvek dev`, `start` and `preview`: start-up, its failures, and a few
// requests against the running binary. The request handling itself is covered in depth by the
// C++ tests beside the server's sources.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer } from "node:net";
import { test } from "node:test";
import { assertDiagnosticFailure, makeProject, repoRoot, tolvek, tolvekBin } from "./helpers.mjs";
import { freePort, startServer } from "./server-helpers.mjs";

const page = "export default function Page() { return <main /> }\n";


test("dev discovers the routes, logs the address it listens on and serves the project", async () => {
  const project = makeProject({
    "app/page.tsx": page,
    "app/blog/[slug]/page.tsx": page,
    "app/api/users/route.ts": "export function GET() {}\n",
    "public/robots.txt": "User-agent: *\n",
  });
  const server = await startServer(project.root);
  try {
    assert.match(server.logs(), / info tolvek_dev_server: discovered routes routes=3\n/);
    assert.ok(server.logs().includes(`Tolvek server listening on ${server.url}\n`), server.logs());

    const trace = await fetch(`${server.url}/__tolvek/trace?path=/blog/hello`);
    assert.equal(trace.status, 200);
    assert.equal(trace.headers.get("x-content-type-options"), "nosniff");
    const body = await trace.json();
    assert.deepEqual(Object.keys(body), ["path", "matched", "route", "params", "runtime", "assets"]);
    assert.equal(body.route.id, "app/blog/[slug]/page");
    assert.deepEqual(body.params, { slug: "hello" });
    assert.equal(body.runtime, "dev");
    assert.deepEqual(body.assets, { publicDir: `${project.root}/public`, appDir: `${project.root}/app` });

    const robots = await fetch(`${server.url}/robots.txt`);
    assert.equal(await robots.text(), "User-agent: *\n");
    assert.equal(robots.headers.get("content-type"), "application/octet-stream");

    const missing = await fetch(`${server.url}/no/such/page`);
    assert.equal(missing.status, 404);
    assert.equal(
      await missing.text(),
      "<!doctype html><html><body><main><h1>Tolvek Error</h1><pre>Route not found</pre></main></body></html>",
    );
  } finally {
    await server.stop();
    project.cleanup();
  }
});

test("a development bundle imports React from the client runtime, which the browser may keep", async () => {
  const project = makeProject({ "app/page.tsx": page }, { inRepo: true }); // React from the workspace
  const server = await startServer(project.root);
  try {
    const bundle = await fetch(`${server.url}/__tolvek/client?path=/`);
    assert.equal(bundle.status, 200);
    assert.equal(bundle.headers.get("cache-control"), null);
    const address = /^import "(\/__tolvek\/client-runtime\?v=[0-9a-f]{16})";\n/.exec(await bundle.text());
    assert.ok(address, "the bundle starts with the runtime's import");

    const runtime = await fetch(server.url + address[1]);
    assert.equal(runtime.status, 200);
    assert.equal(runtime.headers.get("content-type"), "text/javascript; charset=utf-8");
    assert.equal(runtime.headers.get("cache-control"), "public, max-age=31536000, immutable");
    assert.equal(runtime.headers.get("x-content-type-options"), "nosniff");
    assert.ok((await runtime.text()).includes("react-dom-client.development.js"));

    // Without a version in the address nothing says the contents are fixed.
    const unversioned = await fetch(`${server.url}/__tolvek/client-runtime`);
    assert.equal(unversioned.status, 200);
    assert.equal(unversioned.headers.get("cache-control"), null);
  } finally {
    await server.stop();
    project.cleanup();
  }
});

test("dev listens on an empty app directory with no routes", async () => {
  const project = makeProject({ "app/.keep": "" });
  const server = await startServer(project.root);
  try {
    assert.match(server.logs(), /discovered routes routes=0\n/);
  } finally {
    await server.stop();
    project.cleanup();
  }
});

test("the listening line shows the resolved address, not the host name", async () => {
  const project = makeProject({ "app/page.tsx": page });
  const port = await freePort();
  const child = spawn(tolvekBin, ["dev", "--root", project.root, "--host", "localhost", "--port", String(port)], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  try {
    const line = await new Promise((resolve, reject) => {
      let output = "";
      const timer = setTimeout(() => reject(new Error(output)), 15000);
      child.stdout.on("data", (chunk) => {
        output += chunk;
        const found = output.match(/Tolvek server listening on (\S+)\n/);
        if (found) {
          clearTimeout(timer);
          resolve(found[1]);
        }
      });
    });
    assert.match(line, new RegExp(`^http://(127\\.0\\.0\\.1|\\[::1\\]):${port}$`));
  } finally {
    child.kill("SIGTERM");
    project.cleanup();
  }
});

test("dev without an app directory fails before listening", () => {
  const project = makeProject({ "public/a.txt": "a" });
  try {
    const result = tolvek(["dev", "--root", project.root, "--port", "0"]);
    assert.equal(result.status, 1);
    assertDiagnosticFailure(result.stderr, { context: "dev server failed", code: "TOL1001", file: `${project.root}/app` });
    assert.doesNotMatch(result.stdout, /listening/);
  } finally {
    project.cleanup();
  }
});

test("start and preview fail without a production build", () => {
  const project = makeProject({ "app/page.tsx": page });
  try {
    for (const command of ["start", "preview"]) {
      const result = tolvek([command, "--root", project.root, "--port", "0"]);
      assert.equal(result.status, 1);
      assertDiagnosticFailure(result.stderr, {
        context: "production server failed",
        code: "TOL1001",
        file: `${project.root}/.tolvek/server/app`,
      });
    }
  } finally {
    project.cleanup();
  }
});

test("start and preview serve the build output, never app and public", async () => {
  const project = makeProject({
    "app/page.tsx": page,
    "public/source.txt": "from public",
    ".tolvek/server/app/about/page.tsx": page,
    ".tolvek/assets/built.txt": "from assets",
  });
  try {
    for (const command of ["start", "preview"]) {
      const server = await startServer(project.root, { command });
      try {
        assert.match(server.logs(), /discovered routes routes=1\n/);
        assert.equal(await (await fetch(`${server.url}/built.txt`)).text(), "from assets");
        assert.equal((await fetch(`${server.url}/source.txt`)).status, 404);
        const trace = await (await fetch(`${server.url}/__tolvek/trace?path=/about`)).json();
        assert.equal(trace.runtime, "production");
        assert.equal(trace.route.file, `${project.root}/.tolvek/server/app/about/page.tsx`);
      } finally {
        await server.stop();
      }
    }
  } finally {
    project.cleanup();
  }
});

test("start runs the renderers with NODE_ENV production unless the project's .env sets it", async () => {
  // Pages may not read private variables, so an API route reports what the renderers see.
  const project = makeProject(
    {
      "app/page.tsx": page,
      "app/api/mode/route.ts": "export function GET() { return Response.json({ mode: process.env.NODE_ENV }); }\n",
    },
    { inRepo: true },
  );
  try {
    const built = tolvek(["build", "--root", project.root], { cwd: repoRoot });
    assert.equal(built.status, 0, built.stderr);
    const server = await startServer(project.root, { command: "start", env: { NODE_ENV: undefined } });
    try {
      assert.deepEqual(await (await fetch(`${server.url}/api/mode`)).json(), { mode: "production" });
      writeFileSync(`${project.root}/.env`, "NODE_ENV=staging\n");
      assert.deepEqual(await (await fetch(`${server.url}/api/mode`)).json(), { mode: "staging" });
    } finally {
      await server.stop();
    }
  } finally {
    project.cleanup();
  }
});

test("a port in use ends dev naming the address and the --port option, then the bind error", async () => {
  const project = makeProject({ "app/page.tsx": page });
  const blocker = createServer();
  await new Promise((resolve) => blocker.listen(0, "127.0.0.1", resolve));
  try {
    const { port } = blocker.address();
    const result = tolvek(["dev", "--root", project.root, "--host", "127.0.0.1", "--port", String(port)]);
    assert.equal(result.status, 1);
    assert.equal(
      result.stderr,
      "Error: dev server failed\n\nCaused by:\n" +
        `    0: Could not listen on 127.0.0.1:${port}: another program is using this port; choose a free one with --port <PORT>\n` +
        "    1: Address already in use (os error 98)\n",
    );
  } finally {
    blocker.close();
    project.cleanup();
  }
});

test("an unresolvable host ends dev with the address error", () => {
  const project = makeProject({ "app/page.tsx": page });
  try {
    const result = tolvek(["dev", "--root", project.root, "--host", "no-such-host.invalid", "--port", "3000"]);
    assert.equal(result.status, 1);
    assert.match(result.stderr, /^Error: dev server failed\n\nCaused by:\n {4}Invalid server address: .+\n$/);
  } finally {
    project.cleanup();
  }
});

test("server actions run through the real renderer, and their failures answer with the diagnostic", async () => {
  const project = makeProject({
    "app/todo/page.tsx": page,
    "app/todo/action.ts": `export async function add(body: { title: string }) {
  return { added: body.title.toUpperCase() };
}
export function broken() {
  throw new Error("the database is down");
}
`,
  });
  const server = await startServer(project.root);
  const post = (name, init = {}) =>
    fetch(`${server.url}/__tolvek/action?path=/todo&name=${name}`, {
      method: "POST",
      headers: { "content-type": "application/json", ...init.headers },
      body: init.body ?? JSON.stringify({ title: "milk" }),
    });
  try {
    const added = await post("add");
    assert.equal(added.status, 200);
    assert.equal(added.headers.get("content-type"), "application/json");
    assert.equal(added.headers.get("cross-origin-opener-policy"), "same-origin");
    assert.deepEqual(await added.json(), { added: "MILK" });

    const thrown = await post("broken");
    assert.equal(thrown.status, 500);
    const thrownText = await thrown.text();
    assert.ok(thrownText.startsWith('console.error("TOL1500: Server action execution failed\\nFile: '), thrownText);
    assert.ok(thrownText.includes("Why:\\n  the database is down\\n\\nFix:\\n  Error: the database is down\\n    at broken ("), thrownText);
    assert.ok(thrownText.includes("app/todo/action.ts:5:"), "the stack points at the action's own line");

    const missing = await post("remove");
    assert.equal(missing.status, 500);
    assert.match(await missing.text(), /TOL1503: Server action execution failed.*has no exported action named \\"remove\\" \(its functions are add, broken\)/);

    const crossOrigin = await post("add", { headers: { origin: "http://evil.example" } });
    assert.equal(crossOrigin.status, 403);
    assert.equal(await crossOrigin.text(), "Cross-origin action request blocked");
  } finally {
    await server.stop();
    project.cleanup();
  }
});

test("the terminal says when the server is ready, warns once per failed request and logs requests at debug", async () => {
  const project = makeProject({ "app/page.tsx": 'export default function Page() { throw new Error("boom"); }\n' });
  const server = await startServer(project.root, { env: { TOLVEK_LOG: "tolvek=debug" } });
  try {
    assert.equal((await fetch(`${server.url}/`)).status, 500);
    // The server's output reaches this process through a pipe, a moment after the answer.
    for (let waited = 0; !server.logs().includes(" request method=") && waited < 5000; waited += 50) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.match(server.logs(), / info tolvek_dev_server: ready in \d+ ms url=http:\/\/127\.0\.0\.1:\d+\/\n/);
    const warnings = server.logs().split("\n").filter((line) => line.includes(" warning "));
    assert.deepEqual(
      warnings.map((line) => line.slice(line.indexOf(" warning "))),
      [` warning tolvek_dev_server: request failed method=GET path=/ status=500 code=TOL1100 file=${project.root}/app/page.tsx`],
    );
    assert.match(server.logs(), /debug tolvek_dev_server: request method=GET path=\/ status=500 ms=\d+\.\d\n/);
    assert.doesNotMatch(server.logs(), /\x1b\[/, "no colour codes when the output is not a terminal");
  } finally {
    await server.stop();
    project.cleanup();
  }
});

// Regression: behind a trusted proxy the leftmost X-Forwarded-For entry, which the client writes
// itself, was the rate-limit key, so a client changing it was never limited.
test("a client behind an appending proxy cannot escape the action limit by spoofing X-Forwarded-For", async () => {
  const project = makeProject({
    "app/guestbook/page.tsx": page,
    "app/guestbook/action.ts": "export async function sign() { return { signed: true }; }\n",
  });
  const server = await startServer(project.root);
  try {
    const statuses = [];
    for (let call = 0; call < 61; call++) {
      const response = await fetch(`${server.url}/__tolvek/action?path=/guestbook&name=sign`, {
        method: "POST",
        // The server's peer is loopback, a trusted proxy that appended what it saw.
        headers: { "content-type": "application/json", "x-forwarded-for": `10.${call}.0.1, 203.0.113.7` },
        body: "{}",
      });
      await response.arrayBuffer();
      statuses.push(response.status);
    }
    assert.deepEqual(statuses.slice(0, 60), Array(60).fill(200));
    assert.equal(statuses[60], 429);
  } finally {
    await server.stop();
    project.cleanup();
  }
});

// Regression: dev rendered a private environment variable read in browser code into the page,
// which only `build` refused.
test("dev refuses a page whose browser code reads a private environment variable, unless switched off", async () => {
  const project = makeProject(
    {
      "app/secret/page.tsx": 'import { Badge } from "../../components/Badge";\nexport default function Page() { return <main><Badge /></main>; }\n',
      "components/Badge.tsx": "export function Badge() { return <b>{process.env.SECRET_X}</b>; }\n",
      ".env": "SECRET_X=value-that-must-stay-private\n",
    },
    { inRepo: true },
  );
  const badge = `${project.root}/components/Badge.tsx`;
  const diagnostic =
    "TOL1008: Private environment variable used in client graph\n" +
    `File: ${badge}\n\n` +
    "Why:\n  `process.env.SECRET_X` is reachable from browser code. Only `TOLVEK_PUBLIC_*` env vars may be exposed to client modules.\n\n" +
    "Fix:\n  Move the env read into server-only code or rename it to `TOLVEK_PUBLIC_*` if it is safe to expose.\n";
  try {
    for (const [setting, expected] of [[undefined, 500], ["0", 200]]) {
      const server = await startServer(project.root, { env: { TOLVEK_DEV_VALIDATE: setting } });
      try {
        const response = await fetch(`${server.url}/secret`);
        const body = await response.text();
        assert.equal(response.status, expected, body);
        if (expected === 500) {
          assert.ok(body.includes(`<pre>${diagnostic}</pre>`), body);
          assert.ok(body.includes("__TOLVEK_ERROR_PAGE__"), "the development error page, which reloads on a fix");
          assert.ok(!body.includes("value-that-must-stay-private"), body);
        } else {
          // The fixture does leak without the check: the switch gives the page as it renders.
          assert.ok(body.includes("value-that-must-stay-private"), body);
        }
      } finally {
        await server.stop();
      }
    }
  } finally {
    project.cleanup();
  }
});

// Regression: a production server collected the app's style sheet inside each first request,
// tied to its client: on a busy machine, clients that gave up before the Tailwind CLI ended (a
// load balancer's or a benchmark's timeout) stopped it, the next ones started it again, and no
// page was ever served. One collection now serves every request and outlives the one that began it.
test("start: the style sheet's first collection outlives the clients that leave while it runs", async () => {
  const project = makeProject(
    {
      "app/page.tsx": 'import "./globals.css";\nexport default function Page() { return <main>styled</main>; }\n',
      "app/globals.css": '@import "tailwindcss";\n',
    },
    { inRepo: true },
  );
  // Outside the project: a production server renews its snapshot when a file of the root changes.
  const runs = join(mkdtempSync(join(tmpdir(), "tolvek-cli-runs-")), "runs.txt");
  mkdirSync(`${project.root}/node_modules/.bin`, { recursive: true });
  writeFileSync(`${project.root}/node_modules/.bin/tailwindcss`, `#!/bin/sh\necho run >> '${runs}'\nsleep 1\nprintf 'main{color:red}'\n`, { mode: 0o755 });
  const build = tolvek(["build", "--root", project.root], { cwd: repoRoot });
  assert.equal(build.status, 0, build.stderr);
  writeFileSync(runs, "");
  const server = await startServer(project.root, { command: "start" });
  try {
    // Three clients that give up after 200 ms, then one that waits.
    for (let i = 0; i < 3; i++) {
      await assert.rejects(fetch(`${server.url}/`, { signal: AbortSignal.timeout(200) }));
    }
    const page = await fetch(`${server.url}/`);
    assert.equal(page.status, 200);
    assert.match(await page.text(), /<style data-tolvek-css>main\{color:red\}\n<\/style>/);
    assert.equal(readFileSync(runs, "utf8"), "run\n");
  } finally {
    await server.stop();
    project.cleanup();
  }
});

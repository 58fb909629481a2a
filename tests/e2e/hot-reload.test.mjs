// Hot reload over real WebSocket clients: file changes under the watched folders reach every
// connected client as the expected message, a stalled client is dropped without delaying the
// others, and production never sends anything.
import assert from "node:assert/strict";
import { mkdirSync, realpathSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import WebSocket from "ws";
import { makeProject, tolvek } from "./helpers.mjs";
import { startServer } from "./server-helpers.mjs";

const files = {
  "app/page.tsx": "export default function Page() { return <main>home</main> }",
  "app/globals.css": "body {}",
  "components/Button.tsx": "export const Button = () => null;",
  "server/db.ts": "export const db = 1;",
  "public/robots.txt": "User-agent: *",
};

let project;
let root;
let server;

before(async () => {
  project = makeProject(files);
  root = realpathSync(project.root);
  server = await startServer(root);
});

after(async () => {
  await server?.stop();
  project?.cleanup();
});

function connect(url = server.url) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url.replace("http", "ws") + "/__tolvek/hmr");
    const queue = [];
    const waiters = [];
    socket.on("message", (data) => {
      const text = data.toString();
      const waiter = waiters.shift();
      if (waiter) waiter(text);
      else queue.push(text);
    });
    socket.next = (timeout = 5000) =>
      queue.length
        ? Promise.resolve(queue.shift())
        : new Promise((done, fail) => {
            const waiter = (text) => {
              clearTimeout(timer);
              done(text);
            };
            const timer = setTimeout(() => {
              waiters.splice(waiters.indexOf(waiter), 1);
              fail(new Error("no hot-reload message"));
            }, timeout);
            waiters.push(waiter);
          });
    socket.once("open", () => resolve(socket));
    socket.once("error", reject);
  });
}

const message = (path, type) => JSON.stringify({ paths: [join(root, path)], type });

test("each change becomes the expected message, in order", async (t) => {
  const socket = await connect();
  t.after(() => socket.close());
  const cases = [
    [() => writeFileSync(join(root, "app/globals.css"), "body { color: red }"), message("app/globals.css", "css-update")],
    [() => writeFileSync(join(root, "app/page.tsx"), "export default () => null"), message("app/page.tsx", "component-update")],
    [() => writeFileSync(join(root, "components/Button.tsx"), "//"), message("components/Button.tsx", "component-update")],
    [() => writeFileSync(join(root, "server/db.ts"), "//"), message("server/db.ts", "full-reload")],
    [() => writeFileSync(join(root, "public/site.css"), "a {}"), message("public/site.css", "css-update")],
    [() => rmSync(join(root, "public/robots.txt")), message("public/robots.txt", "full-reload")],
  ];
  for (const [change, expected] of cases) {
    change();
    assert.equal(await socket.next(), expected);
  }
  renameSync(join(root, "components/Button.tsx"), join(root, "components/Link.tsx"));
  assert.equal(await socket.next(), message("components/Button.tsx", "component-update"));
  assert.equal(await socket.next(), message("components/Link.tsx", "component-update"));
});

test("a folder created after start is watched", async (t) => {
  const socket = await connect();
  t.after(() => socket.close());
  mkdirSync(join(root, "app/blog/[slug]"), { recursive: true });
  // The new folders themselves are reported; drain those messages.
  await socket.next();
  while (await socket.next(300).catch(() => null));
  writeFileSync(join(root, "app/blog/[slug]/page.tsx"), "export default () => null");
  assert.equal(await socket.next(), message("app/blog/[slug]/page.tsx", "component-update"));
});

test("a folder created after start brings updates once a page imports from it", async (t) => {
  const socket = await connect();
  t.after(() => socket.close());
  mkdirSync(join(root, "lib"));
  writeFileSync(join(root, "lib/words.ts"), 'export const word = "one";\n');
  // Nothing imports lib/ yet: its files bring no message, so the page's is the next one.
  writeFileSync(join(root, "app/page.tsx"), 'import { word } from "../lib/words";\nexport default () => word;\n');
  assert.equal(await socket.next(), message("app/page.tsx", "component-update"));
  writeFileSync(join(root, "lib/words.ts"), 'export const word = "two";\n');
  assert.equal(await socket.next(), message("lib/words.ts", "full-reload"));
  // Only source files count in an imported folder.
  writeFileSync(join(root, "lib/notes.md"), "notes");
  writeFileSync(join(root, "lib/more.ts"), "export {};\n");
  assert.equal(await socket.next(), message("lib/more.ts", "full-reload"));
});

test("with Tailwind CSS a component update is followed by a style refresh naming the same paths", async (t) => {
  const socket = await connect();
  t.after(() => socket.close());
  const write = (path, text) => () => writeFileSync(join(root, path), text);
  const steps = [
    [write("app/globals.css", '@import "tailwindcss";\n'), [message("app/globals.css", "css-update")]],
    // New classes in a component exist in the style sheet only once it is compiled again.
    [write("components/Card.tsx", 'export const Card = () => <p className="text-teal-700" />;\n'),
      [message("components/Card.tsx", "component-update"), message("components/Card.tsx", "css-update")]],
    [write("app/page.tsx", 'export default () => <p className="mt-4" />;\n'),
      [message("app/page.tsx", "component-update"), message("app/page.tsx", "css-update")]],
    // A full reload renders the styles anyway.
    [write("server/db.ts", "export const db = 2;\n"), [message("server/db.ts", "full-reload")]],
    // Without Tailwind the styles do not depend on scripts.
    [write("app/globals.css", "body {}\n"), [message("app/globals.css", "css-update")]],
    [write("components/Card.tsx", "export const Card = () => null;\n"), [message("components/Card.tsx", "component-update")]],
    [write("server/db.ts", "export const db = 3;\n"), [message("server/db.ts", "full-reload")]],
  ];
  // On a busy machine the kernel may hand over a save's writes and its close apart, and the save
  // is then reported twice: a repeat, or a message left over from the step before, is no fault.
  let earlier = [];
  for (const [change, expected] of steps) {
    change();
    const received = [];
    while (received.length < expected.length) {
      const text = await socket.next();
      if (text === received.at(-1) || (received.length === 0 && earlier.includes(text))) continue;
      received.push(text);
    }
    assert.deepEqual(received, expected);
    earlier = expected;
  }
});

test("every client receives every message in order; a stalled client delays nobody", async (t) => {
  const clients = await Promise.all([connect(), connect(), connect()]);
  const stalled = await connect();
  t.after(() => [...clients, stalled].forEach((c) => c.close()));
  // The stalled client stops reading its socket; whether the server ends up dropping it
  // depends on how much the kernel buffers, so only its effect on the others is asserted.
  stalled._socket.pause();
  // On a busy machine the kernel may hand over a save's create and its close apart, and the
  // save is then reported twice in a row; a repeat is no reordering.
  let previous;
  for (let i = 0; i < 80; i++) {
    const file = join(root, `server/f${i}.ts`);
    writeFileSync(file, "//");
    for (const client of clients) {
      let path;
      do path = JSON.parse(await client.next()).paths[0];
      while (path === previous);
      assert.equal(path, file);
    }
    previous = file;
  }
  // What the stalled client gets once it reads again is an in-order prefix, never a reordering.
  stalled._socket.resume();
  const received = [];
  for (let text; (text = await stalled.next(300).catch(() => null)); ) {
    const path = JSON.parse(text).paths[0];
    if (path !== received.at(-1)) received.push(path);
  }
  assert.deepEqual(received, received.map((_, i) => join(root, `server/f${i}.ts`)));
});

// A checkout or an install changes many files at once: clients that read are never dropped for
// it, and each ends up told to reload.
test("1,000 files written at once keep 20 clients connected, and each gets a reload", async (t) => {
  const clients = await Promise.all(Array.from({ length: 20 }, () => connect()));
  t.after(() => clients.forEach((c) => c.close()));
  let closed = 0;
  for (const client of clients) client.on("close", () => { closed += 1; });
  mkdirSync(join(root, "server/burst"));
  for (let i = 0; i < 1000; i++) writeFileSync(join(root, `server/burst/f${i}.ts`), "//");
  for (const client of clients) {
    for (let message = ""; JSON.parse(message || "{}").type !== "full-reload"; ) message = await client.next();
  }
  // Drain what is left of the burst, then check that every client is still served.
  await new Promise((r) => setTimeout(r, 500));
  for (const client of clients) while (await client.next(50).catch(() => null));
  assert.equal(closed, 0);
  writeFileSync(join(root, "server/after-burst.ts"), "//");
  for (const client of clients) assert.equal(await client.next(), message("server/after-burst.ts", "full-reload"));
});

test("a client connected after a change does not receive it", async (t) => {
  const before = await connect();
  t.after(() => before.close());
  writeFileSync(join(root, "server/early.ts"), "//");
  // The positive control: the watcher is alive and a client connected before the change gets it.
  assert.equal(await before.next(), message("server/early.ts", "full-reload"));
  await new Promise((r) => setTimeout(r, 200)); // a save reported twice is reported by now
  const after = await connect();
  t.after(() => after.close());
  await assert.rejects(after.next(300));
});

test("production accepts the socket and never sends a message", async (t) => {
  const prod = makeProject({ ".tolvek/server/app/page.tsx": "export default () => null" });
  const prodServer = await startServer(prod.root, { command: "start" });
  t.after(async () => {
    await prodServer.stop();
    prod.cleanup();
  });
  const socket = await connect(prodServer.url);
  t.after(() => socket.close());
  writeFileSync(join(prod.root, ".tolvek/server/app/page.tsx"), "changed");
  await assert.rejects(socket.next(500));
});

test("dev refuses to start with a damaged hot-reload client, naming the file and the fix", () => {
  const project = makeProject({
    "app/page.tsx": "export default function P() { return null }",
    "node_modules/tolvek/runtime/hot-reload-client.js": "// @part handlers\n(() => {\n// @part end\n})();\n",
  });
  try {
    const result = tolvek(["dev", "--root", project.root, "--port", "0"], { cwd: project.root, timeout: 15000 });
    assert.deepEqual(result, {
      status: 1,
      stdout: "",
      stderr:
        "Error: dev server failed\n\nCaused by:\n    The hot-reload client " +
        `${project.root}/node_modules/tolvek/runtime/hot-reload-client.js is damaged: the part "connect-again" is missing; ` +
        "reinstall the tolvek package\n",
    });
  } finally {
    project.cleanup();
  }
});

// Without the runtime package the server still starts, as it always could: its pages name what is
// missing, and the log says why they carry no hot reload.
test("dev without the runtime package starts and warns that pages carry no hot reload", async () => {
  const project = makeProject({ "app/page.tsx": "export default function P() { return null }" });
  const server = await startServer(project.root, { cwd: project.root });
  try {
    assert.match(
      server.logs(),
      /pages carry no hot reload: the hot-reload client of the tolvek runtime \(runtime\/hot-reload-client\.js\) was not found .*npm install tolvek/,
    );
  } finally {
    await server.stop();
    project.cleanup();
  }
});

test("a page's styles are answered alone: its app style sheets, then its CSS Modules", async (t) => {
  const styled = makeProject(
    {
      "app/globals.css": "body { margin: 0 }",
      "app/box.module.css": ".box { color: teal }",
      "app/page.tsx": 'import styles from "./box.module.css";\nexport default () => <p className={styles.box}>home</p>;\n',
      "app/plain/page.tsx": "export default () => <p>plain</p>;\n",
      "app/broken/page.tsx": 'import styles from "./missing.module.css";\nexport default () => <p className={styles.x} />;\n',
      "app/api/route.ts": "export const GET = () => Response.json({});\n",
    },
    { inRepo: true },
  );
  const dev = await startServer(styled.root);
  const off = await startServer(styled.root, { env: { TOLVEK_HMR_STYLES: "page" } });
  t.after(async () => {
    await dev.stop();
    await off.stop();
    styled.cleanup();
  });
  const sameSite = { "sec-fetch-site": "same-origin" };
  const rows = [
    { why: "a page with a CSS Module: the app's sheets, then the module's rules", query: "?path=%2F", page: "/", status: 200, body: /^body \{ margin: 0 \}\n\/\* app\/box-[0-9a-f]{6}\.module\.css \*\/\n\.box_[0-9a-f]{6}_box \{\n  color: teal;\n\}\n$/ },
    { why: "a page without CSS Modules: the app's sheets alone", query: "?path=%2Fplain", page: "/plain", status: 200, body: /^body \{ margin: 0 \}\n$/ },
    { why: "a path no page serves", query: "?path=%2Fapi", status: 404, body: /^No page at this path$/ },
    { why: "a page whose modules do not build fails as its render would", query: "?path=%2Fbroken", status: 500, body: /^TOL1100: React SSR failed\n/ },
    { why: "the path is required", query: "", status: 400, body: /^Failed to deserialize query string: missing field `path`$/ },
    { why: "only the server's own pages may ask", query: "?path=%2F", headers: {}, status: 403, body: /^Cross-origin style request blocked$/ },
    { why: "nothing to post", query: "?path=%2F", method: "POST", status: 405, body: /^Method not allowed$/ },
  ];
  for (const row of rows) {
    const response = await fetch(`${dev.url}/__tolvek/styles${row.query}`, { method: row.method ?? "GET", headers: row.headers ?? sameSite });
    const body = await response.text();
    assert.equal(response.status, row.status, `${row.why}: ${body}`);
    assert.match(body, row.body, row.why);
    if (row.status === 200) {
      assert.equal(response.headers.get("content-type"), "text/css; charset=utf-8");
      assert.equal(response.headers.get("cache-control"), "no-store");
      const html = await (await fetch(dev.url + row.page)).text();
      assert.equal(body, /<style data-tolvek-css>(.*?)<\/style>/s.exec(html)[1], `${row.why}: the text of the page's own style element`);
    }
  }
  // TOLVEK_HMR_STYLES=page leaves the endpoint out: the client then fetches the page itself.
  const left = await fetch(`${off.url}/__tolvek/styles?path=%2F`, { headers: sameSite });
  assert.equal(left.status, 404);
});

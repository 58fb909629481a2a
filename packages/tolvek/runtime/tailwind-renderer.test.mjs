import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { rmSync, utimesSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { stripVTControlCharacters } from "node:util";
import { appsRemovedAfterTests, runtimeDir, workspaceNodeModules } from "../test-fixtures/harness.mjs";

const createApp = appsRemovedAfterTests();
const cli = path.join(workspaceNodeModules, ".bin", "tailwindcss");

// What the server takes from the CLI run in the project root: standard output on success, else
// standard error without colour codes and surrounding white space.
function cliOutput(app) {
  const run = spawnSync(cli, ["-i", "app/globals.css", "--minify"], { cwd: app.root, encoding: "utf8" });
  return run.status === 0 ? { css: run.stdout } : { error: stripVTControlCharacters(run.stderr).trim() };
}

// A worker started as the server starts it; `compile(app)` sends one Tailwind job and resolves
// to `{ css }` or `{ error }` in the form of `cliOutput`.
function startWorker(workerArgs = []) {
  const child = spawn(process.execPath, [path.join(runtimeDir, "worker.mjs"), ...workerArgs], { stdio: ["pipe", "pipe", "inherit"] });
  let buffered = Buffer.alloc(0);
  let waiting = null;
  child.stdout.on("data", (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    const end = buffered.indexOf(10);
    if (end === -1) return;
    const header = JSON.parse(buffered.subarray(0, end).toString("utf8"));
    if (buffered.length < end + 1 + header.stdoutBytes + header.stderrBytes) return;
    const record = JSON.parse(buffered.subarray(end + 1, end + 1 + header.stdoutBytes).toString("utf8"));
    buffered = buffered.subarray(end + 1 + header.stdoutBytes + header.stderrBytes);
    waiting(record.ok ? { css: record.css } : { error: stripVTControlCharacters(record.message).trim(), code: record.code });
  });
  let id = 0;
  return {
    compile(app) {
      return new Promise((resolve) => {
        waiting = resolve;
        const fields = { root: app.root, styleSheet: "app/globals.css", cli };
        const job = { id: ++id, kind: "tailwind", job: fields, env: {} };
        child.stdin.write(`${JSON.stringify(job)}\n`);
      });
    },
    stop: () => child.stdin.end(),
  };
}

test("a warm worker compiles each state of a project as the CLI does", async (t) => {
  const app = createApp({
    "app/globals.css":
      '@import "tailwindcss";\n@import "./theme.css";\n@source "../extra";\n.card { @apply rounded-lg p-4 text-brand; }\n',
    "app/theme.css": "@theme {\n  --color-brand: #4f46e5;\n}\n",
    "app/page.tsx": 'export default function Page() { return <p className="text-red-500 underline">hi</p>; }\n',
    "components/badge.tsx": 'export const Badge = () => <b className="bg-lime-200 px-2">new</b>;\n',
    "extra/shared.html": '<div class="grid grid-cols-3"></div>\n',
    "app/page.module.css": ".note { color: teal; }\n",
  });
  // Regression: reading the class names of an image (not UTF-8) aborted the worker.
  app.write("public/logo.png", Buffer.from([0x89, 0x50, 0x4e, 0x47, 0xff, 0xfe, 0x00]));
  const worker = startWorker();
  t.after(worker.stop);
  // Each row changes the project as a developer would and says what the warm state must notice.
  const steps = [
    ["the first compilation", () => {}],
    ["nothing changed", () => {}],
    ["a class name added", () => app.write("app/page.tsx", 'export default () => <p className="text-red-500 underline mt-8">hi</p>;\n')],
    ["a class name replaced: the old one must go", () => app.write("app/page.tsx", 'export default () => <p className="text-blue-700 mt-8">hi</p>;\n')],
    ["a new file", () => app.write("components/chip.tsx", 'export const Chip = () => <i className="italic shadow-md">c</i>;\n')],
    ["a file removed", () => rmSync(app.file("components/badge.tsx"))],
    ["a file of an @source folder", () => app.write("extra/shared.html", '<div class="flex gap-6"></div>\n')],
    ["an imported style sheet", () => app.write("app/theme.css", "@theme {\n  --color-brand: #be123c;\n}\n")],
    ["the style sheet and a component at once: the scanner is kept, the edit still seen", () => {
      app.write("app/globals.css", '@import "tailwindcss";\n@import "./theme.css";\n@source "../extra";\n.card { @apply rounded-lg p-4; }\n');
      app.write("app/page.tsx", 'export default () => <p className="text-amber-300 mt-8">hi</p>;\n');
    }],
    ["the style sheet itself, scanning other places", () => app.write("app/globals.css", '@import "tailwindcss";\n@import "./theme.css";\n.card { @apply p-2 text-brand; }\n')],
  ];
  for (const [name, change] of steps) {
    change();
    assert.deepEqual(await worker.compile(app), cliOutput(app), name);
  }
  assert.match(cliOutput(app).css, /text-amber-300/, "the scan saw the application's files");
});

// Regression: a class name removed from a component survived the next compile. Tailwind scans a
// project that lies in a folder an enclosing repository ignores (as the server's test apps and
// benchmark apps do) node_modules included, and the renderers' build cache there still held the
// component as it was built before the save.
test("a class name removed from a component does not survive in the build cache's copy of it", async (t) => {
  const outer = createApp({
    ".gitignore": "project/\n",
    "project/app/globals.css": '@import "tailwindcss";\n',
    "project/components/badge.tsx": 'export const Badge = () => <b className="text-fuchsia-800">two</b>;\n',
    "project/node_modules/.cache/tolvek/server-0123.cjs": 'const Badge = () => jsx("b", { className: "text-lime-700" });\n',
    "project/node_modules/some-package/index.js": 'module.exports = "bg-teal-100";\n',
  });
  const app = { root: outer.file("project") };
  const worker = startWorker();
  t.after(worker.stop);
  const compiled = await worker.compile(app);
  assert.match(cliOutput(app).css, /\.text-lime-700\{/, "the CLI reads the cache folder in this layout");
  rmSync(outer.file("project/node_modules/.cache"), { recursive: true });
  assert.deepEqual(compiled, cliOutput(app));
  assert.match(compiled.css, /\.bg-teal-100\{/, "the rest of node_modules is scanned as the CLI scans it");
});

// Regression: a file rewritten with the same size and its modification time put back (as
// `cp -p`, `rsync -t` or an editor's backup restore do, and as two saves in one tick of a
// coarse clock look) kept its old class names.
test("a rewrite that keeps the size and the modification time is still seen", async (t) => {
  const app = createApp({
    "app/globals.css": '@import "tailwindcss";\n',
    "app/page.tsx": 'export default () => <p className="text-red-500">hi</p>;\n',
  });
  const past = new Date(Date.now() - 3_600_000);
  utimesSync(app.file("app/page.tsx"), past, past);
  const worker = startWorker();
  t.after(worker.stop);
  assert.deepEqual(await worker.compile(app), cliOutput(app));
  app.write("app/page.tsx", 'export default () => <p className="text-red-700">hi</p>;\n');
  utimesSync(app.file("app/page.tsx"), past, past);
  const compiled = await worker.compile(app);
  assert.deepEqual(compiled, cliOutput(app));
  assert.match(compiled.css, /\.text-red-700\{/);
});

test("a style sheet the CLI cannot compile fails with the CLI's own error text", async (t) => {
  const app = createApp({
    "app/globals.css": '@import "tailwindcss";\n.card { @apply not-a-utility; }\n',
    "app/page.tsx": 'export default () => <p className="p-4">hi</p>;\n',
  });
  const worker = startWorker();
  t.after(worker.stop);
  const expected = cliOutput(app);
  assert.match(expected.error, /not-a-utility/);
  assert.deepEqual(await worker.compile(app), { ...expected, code: "TOL1400" });
  // Fixed, it compiles again.
  app.write("app/globals.css", '@import "tailwindcss";\n.card { @apply p-4; }\n');
  assert.deepEqual(await worker.compile(app), cliOutput(app));
});

test("a production worker leaves Tailwind to the CLI", async (t) => {
  const app = createApp({ "app/globals.css": '@import "tailwindcss";\n' });
  const worker = startWorker(["--production"]);
  t.after(worker.stop);
  assert.deepEqual(await worker.compile(app), { css: null });
});

// Which road a style sheet importing Tailwind CSS takes: in `tolvek dev` a warm worker with the
// Tailwind packages installed beside the CLI, or the CLI itself when workers are off, when
// TOLVEK_TAILWIND_WORKER is 0 or when the packages are missing; in production the CLI. Both
// roads give the same page.
import assert from "node:assert/strict";
import { chmodSync, cpSync, mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { repoRoot, tolvek } from "./helpers.mjs";
import { copyApp, removeApp, startServer } from "./server-helpers.mjs";

function write(root, path, content) {
  mkdirSync(dirname(join(root, path)), { recursive: true });
  writeFileSync(join(root, path), content);
}

async function pageOf(root, env, command = "dev") {
  const server = await startServer(root, { env, command });
  try {
    const response = await fetch(`${server.url}/`);
    return { status: response.status, body: await response.text() };
  } finally {
    await server.stop();
  }
}

// A copy of the demo app with a stand-in CLI that the server finds first; its output shows that
// it ran. Inside the repository Node's lookup from the stand-in reaches the installed Tailwind
// packages; in the system's temporary directory only React and the tolvek package are.
function appWithStandIn(t, outsideRepository) {
  const root = copyApp(join(repoRoot, "examples/demo"));
  const moved = outsideRepository ? mkdtempSync(join(tmpdir(), "tolvek-tailwind-")) : root;
  if (outsideRepository) {
    cpSync(root, moved, { recursive: true });
    removeApp(root);
    mkdirSync(join(moved, "node_modules"));
    for (const name of ["react", "react-dom"]) symlinkSync(join(repoRoot, "node_modules", name), join(moved, "node_modules", name), "dir");
    // The demo's components import tolvek/client, which the app's own install would bring.
    symlinkSync(join(repoRoot, "packages/tolvek"), join(moved, "node_modules/tolvek"), "dir");
  }
  t.after(() => removeApp(moved));
  write(moved, "node_modules/.bin/tailwindcss", "#!/bin/sh\nprintf '.from-the-cli{}'\n");
  chmodSync(join(moved, "node_modules/.bin/tailwindcss"), 0o755);
  return moved;
}

test("the worker compiles Tailwind in development unless switched off, workers are off or the packages are missing", async (t) => {
  const inside = appWithStandIn(t, false);
  const outside = appWithStandIn(t, true);
  const rows = [
    ["by default: workers on, packages on the CLI's lookup path", inside, {}, "worker"],
    ["TOLVEK_TAILWIND_WORKER=1", inside, { TOLVEK_TAILWIND_WORKER: "1" }, "worker"],
    ["TOLVEK_TAILWIND_WORKER=0", inside, { TOLVEK_TAILWIND_WORKER: "0" }, "cli"],
    ["TOLVEK_RENDER_WORKERS=0", inside, { TOLVEK_RENDER_WORKERS: "0" }, "cli"],
    ["a custom SSR renderer", inside, { TOLVEK_SSR_RENDERER: join(repoRoot, "packages/tolvek/runtime/ssr-renderer.mjs") }, "cli"],
    ["no @tailwindcss/node where the CLI would load it", outside, {}, "cli"],
    // A production build does not change while it is served: its workers never load Tailwind.
    ["tolvek start", inside, {}, "cli", "start"],
    ["tolvek start checking files before every job", inside, { TOLVEK_START_CHECK_FILES: "1" }, "cli", "start"],
  ];
  for (const [name, root, env, road, command] of rows) {
    if (command === "start") assert.equal(tolvek(["build", "--root", root], { cwd: repoRoot }).status, 0, name);
    const { status, body } = await pageOf(root, env, command);
    assert.equal(status, 200, `${name}: ${body}`);
    assert.equal(body.includes(".from-the-cli{}"), road === "cli", name);
    assert.equal(/--color-brand:#4f46e5/.test(body), road === "worker", name);
  }
});

test("broken Tailwind CSS fails the page with the same text on both roads", async (t) => {
  const root = copyApp(join(repoRoot, "examples/demo"));
  t.after(() => removeApp(root));
  write(root, "app/globals.css", '@import "tailwindcss";\n.card { @apply not-a-utility; }\n');
  const worker = await pageOf(root, {});
  const cli = await pageOf(root, { TOLVEK_TAILWIND_WORKER: "0" });
  assert.equal(worker.status, 500);
  assert.match(worker.body, /TOL1400: Tailwind CSS compilation failed/);
  assert.match(worker.body, /not-a-utility/);
  assert.deepEqual(worker, cli);
});

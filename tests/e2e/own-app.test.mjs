// The README's "Your own app" steps, followed in an empty folder outside the repository:
// `tolvek new` writes the typed starter and installs it (the package from this checkout, React and
// TypeScript from the registry), `tsc --noEmit` passes on it, and its `tolvek` launcher serves the
// page through npm scripts in development, then builds it and serves it in production.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { tolvekBin } from "./helpers.mjs";
import { freePort } from "./server-helpers.mjs";

// Runs `npm run <script> -- --port <free>` until the page answers, then stops it.
async function servePage(app, script) {
  const port = await freePort();
  const child = spawn("npm", ["run", script, "--", "--host", "127.0.0.1", "--port", String(port)], {
    cwd: app,
    env: { ...process.env, TOLVEK_BIN: tolvekBin },
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  try {
    for (let waited = 0; waited < 20000; waited += 200) {
      if (output.includes("Tolvek server listening on")) break;
      if (child.exitCode !== null) throw new Error(`npm run ${script} ended:\n${output}`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    const response = await fetch(`http://127.0.0.1:${port}/`);
    return { status: response.status, html: await response.text() };
  } finally {
    process.kill(-child.pid, "SIGTERM"); // npm and the server it started
  }
}

test("tolvek new writes an app that type-checks and runs in development and production", { timeout: 240000 }, async (t) => {
  const parent = mkdtempSync(join(tmpdir(), "tolvek-own-"));
  t.after(() => rmSync(parent, { recursive: true, force: true }));
  const created = execFileSync(tolvekBin, ["new", "my-app"], { cwd: parent, encoding: "utf8" });
  assert.match(created, /^Created the app my-app in my-app \(tolvek from file:\/.*\/packages\/tolvek\)\n/);
  const app = join(parent, "my-app");

  const tsc = spawnSync("npx", ["tsc", "--noEmit"], { cwd: app, encoding: "utf8" });
  assert.equal(tsc.status, 0, tsc.stdout + tsc.stderr);

  const dev = await servePage(app, "dev");
  assert.equal(dev.status, 200, dev.html);
  assert.match(dev.html, /<title>my-app<\/title>/);
  assert.match(dev.html, /<h1>Hello from my-app<\/h1>/);

  const built = execFileSync("npm", ["run", "--silent", "build"], { cwd: app, encoding: "utf8", env: { ...process.env, TOLVEK_BIN: tolvekBin } });
  assert.match(built, /Built 1 routes into \.\/\.tolvek\n$/);
  const production = await servePage(app, "start");
  assert.equal(production.status, 200, production.html);
  assert.match(production.html, /<h1>Hello from my-app<\/h1>/);
  assert.match(production.html, /src="\/__tolvek\/client\/[0-9a-f]{16}\.js"/);
});

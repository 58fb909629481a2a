// The README's "Your own app" steps, followed in an empty folder outside the repository: the
// package installed from this checkout, its `tolvek` launcher through npm scripts, a page
// served in development, then built and served in production.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { repoRoot, tolvekBin } from "./helpers.mjs";
import { freePort } from "./server-helpers.mjs";

const npm = (cwd, ...args) => execFileSync("npm", [...args, "--no-audit", "--no-fund", "--loglevel=error"], { cwd, encoding: "utf8" });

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

test("a new app from an empty folder runs in development and production", { timeout: 180000 }, async (t) => {
  const app = join(mkdtempSync(join(tmpdir(), "tolvek-own-")), "my-app");
  t.after(() => rmSync(join(app, ".."), { recursive: true, force: true }));
  mkdirSync(app);
  npm(app, "init", "-y");
  npm(app, "pkg", "set", "type=module", "scripts.dev=tolvek dev", "scripts.build=tolvek build", "scripts.start=tolvek start");
  npm(app, "install", "--prefer-offline", join(repoRoot, "packages/tolvek"), "react", "react-dom");
  mkdirSync(join(app, "app"));
  writeFileSync(join(app, "app/page.tsx"), "export default function Home() {\n  return <h1>Hello from my app</h1>;\n}\n");

  const dev = await servePage(app, "dev");
  assert.equal(dev.status, 200, dev.html);
  assert.match(dev.html, /<h1>Hello from my app<\/h1>/);

  const built = execFileSync("npm", ["run", "--silent", "build"], { cwd: app, encoding: "utf8", env: { ...process.env, TOLVEK_BIN: tolvekBin } });
  assert.match(built, /Built 1 routes into \.\/\.tolvek\n$/);
  const production = await servePage(app, "start");
  assert.equal(production.status, 200, production.html);
  assert.match(production.html, /<h1>Hello from my app<\/h1>/);
  assert.match(production.html, /src="\/__tolvek\/client\/[0-9a-f]{16}\.js"/);
});

#!/usr/bin/env node
// Server actions: median round trip of a POST with a JSON body to a small action (real action
// renderer, warm build cache) against `node -e 0` measured in the same run (goal <= 1.5x); then
// the rate limiter alone under 100,000 new clients a minute (build/tolvek_limiter_bench; goal:
// flat memory, under 1 microsecond a call).
// Usage: node bench/actions.mjs [tolvek-binary]
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { median, timeOnce } from "./lib.mjs";

if (process.argv[2]) process.env.TOLVEK_BIN = resolve(process.argv[2]);
const { repoRoot, tolvekBin } = await import("../tests/e2e/helpers.mjs");
const { startServer } = await import("../tests/e2e/server-helpers.mjs");

// The app lives inside the repository so that its packages resolve from the workspace.
const scratch = join(repoRoot, "tests/e2e/.work");
mkdirSync(scratch, { recursive: true });
const root = mkdtempSync(join(scratch, "bench-"));
const files = {
  "app/page.tsx": "export default function Page() { return <main>Counter</main>; }\n",
  "app/action.ts": `let calls = 0;
export async function add(body: { n: number }) {
  calls += 1;
  return { total: body.n + calls };
}
`,
};
for (const [path, content] of Object.entries(files)) {
  mkdirSync(join(root, dirname(path)), { recursive: true });
  writeFileSync(join(root, path), content);
}

// Each call is its own client, so that the rate limit never answers instead of the action.
let client = 0;
async function timeAction(url) {
  const start = process.hrtime.bigint();
  const response = await fetch(url, {
    method: "POST",
    headers: { "content-type": "application/json", "x-forwarded-for": `198.51.100.${client++ % 250}` },
    body: JSON.stringify({ n: 41 }),
  });
  const text = await response.text();
  if (response.status !== 200) throw new Error(`the action answered ${response.status}: ${text}`);
  return Number(process.hrtime.bigint() - start) / 1e6;
}

const server = await startServer(root);
try {
  const url = `${server.url}/__tolvek/action?path=/&name=add`;
  for (let i = 0; i < 3; i++) await timeAction(url); // the first runs fill the build cache
  const times = { node: [], action: [] };
  for (let i = 0; i < 21; i++) {
    times.node.push(timeOnce(["node", "-e", "0"]));
    times.action.push(await timeAction(url));
  }
  const node = median(times.node);
  const action = median(times.action);
  console.log(`node -e 0:          median ${node.toFixed(1)} ms`);
  console.log(`action round trip:  median ${action.toFixed(1)} ms, ratio ${(action / node).toFixed(2)} (goal <= 1.5)`);
} finally {
  await server.stop();
  rmSync(root, { recursive: true, force: true });
}

const limiterBench = join(dirname(tolvekBin), "tolvek_limiter_bench");
const limiter = spawnSync(limiterBench, { encoding: "utf8" });
if (limiter.status !== 0) throw new Error(`${limiterBench} failed: ${limiter.stderr || limiter.error}`);
console.log(`\nrate limiter, 100,000 new clients a minute (goal: flat, under 1000 ns a call):\n${limiter.stdout}`);

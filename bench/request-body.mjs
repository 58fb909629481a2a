#!/usr/bin/env node
// API round trip with a 100 KB JSON body against the same call without a body, measured in the
// same run, interleaved (goal <= 1.2x). The handler parses the body it gets, so the ratio covers
// reading it, handing it to the renderer through the request file, and `request.json()`.
// Usage: node bench/request-body.mjs [tolvek-binary]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { median } from "./lib.mjs";

if (process.argv[2]) process.env.TOLVEK_BIN = resolve(process.argv[2]);
const { repoRoot } = await import("../tests/e2e/helpers.mjs");
const { startServer } = await import("../tests/e2e/server-helpers.mjs");

const scratch = join(repoRoot, "tests/e2e/.work");
mkdirSync(scratch, { recursive: true });
const root = mkdtempSync(join(scratch, "bench-"));
const route = `export async function POST(request: Request) {
  const text = await request.text();
  const items = text === "" ? [] : (JSON.parse(text) as { items: unknown[] }).items;
  return { received: items.length };
}
`;
mkdirSync(join(root, "app/api/items"), { recursive: true });
writeFileSync(join(root, "app/api/items/route.ts"), route);

// About 100 KB of JSON: 1,000 small records.
const items = Array.from({ length: 1000 }, (_, id) => ({ id, name: `item ${id}`, tags: ["a", "b"], note: "x".repeat(50) }));
const body = JSON.stringify({ items });

async function timeCall(url, withBody) {
  const start = process.hrtime.bigint();
  const response = await fetch(url, {
    method: "POST",
    headers: withBody ? { "content-type": "application/json" } : {},
    body: withBody ? body : undefined,
  });
  const answer = await response.json();
  if (response.status !== 200 || answer.received !== (withBody ? items.length : 0)) {
    throw new Error(`unexpected answer ${response.status}: ${JSON.stringify(answer)}`);
  }
  return Number(process.hrtime.bigint() - start) / 1e6;
}

const server = await startServer(root);
try {
  const url = `${server.url}/api/items`;
  for (let i = 0; i < 3; i++) await timeCall(url, true); // the first runs fill the build cache
  const times = { bare: [], body: [] };
  for (let i = 0; i < 21; i++) {
    times.bare.push(await timeCall(url, false));
    times.body.push(await timeCall(url, true));
  }
  const bare = median(times.bare);
  const withBody = median(times.body);
  console.log(`body size:                 ${(body.length / 1024).toFixed(1)} KiB`);
  console.log(`API call without a body:   median ${bare.toFixed(1)} ms`);
  console.log(`API call with the body:    median ${withBody.toFixed(1)} ms, ratio ${(withBody / bare).toFixed(2)} (goal <= 1.2)`);
} finally {
  await server.stop();
  rmSync(root, { recursive: true, force: true });
}

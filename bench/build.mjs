#!/usr/bin/env node
// The production road of the example app, each figure against a reference measured in the same run:
// 1. `tolvek build` (median of reruns) against `node -e 0` times (pages + 1), the floor of one
//    client-renderer run per page (goal <= 2.0); and the first build of a fresh copy, with the
//    renderers' build cache empty, against a rerun (goal <= 2.0).
// 2. The home page's client bundle, minified as the build writes it, against the same page's
//    development bundle (goal <= 0.40).
// 3. GET of the home page under `tolvek start` against `tolvek dev` on the same copy, requests
//    interleaved (goal <= 1.0).
// Usage: node bench/build.mjs [tolvek-binary]
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { median, timeOnce } from "./lib.mjs";

if (process.argv[2]) process.env.TOLVEK_BIN = resolve(process.argv[2]);
const { repoRoot, tolvekBin } = await import("../tests/e2e/helpers.mjs");
const { copyApp, removeApp, startServer } = await import("../tests/e2e/server-helpers.mjs");

const runs = 7;
const ratio = (a, b) => (a / b).toFixed(2);

// A fresh copy with a node_modules folder of its own, where the renderers keep their build cache
// (packages still resolve from the workspace's): its first build starts from an empty cache.
const app = copyApp(join(repoRoot, "examples/demo"));
mkdirSync(join(app, "node_modules"));
try {
  const build = () => timeOnce([tolvekBin, "build", "--root", app], { cwd: repoRoot });
  const first = build();
  const manifest = JSON.parse(readFileSync(join(app, ".tolvek/client/manifest.json"), "utf8"));
  const pages = manifest.routes.length;

  const times = { node: [], build: [] };
  for (let i = 0; i < runs; i++) {
    const node = [];
    for (let p = 0; p <= pages; p++) node.push(timeOnce(["node", "-e", "0"]));
    times.node.push(node.reduce((sum, ms) => sum + ms, 0));
    times.build.push(build());
  }
  const floor = median(times.node);
  const rerun = median(times.build);
  console.log(`node -e 0 x ${pages + 1}:       median ${floor.toFixed(0)} ms`);
  console.log(`tolvek build (rerun):   median ${rerun.toFixed(0)} ms, ratio ${ratio(rerun, floor)} (goal <= 2.0)`);
  console.log(`tolvek build (first):   ${first.toFixed(0)} ms, ratio to a rerun ${ratio(first, rerun)} (goal <= 2.0)`);

  // The development bundle, as the dev server's endpoint has the renderer make it.
  const home = manifest.routes.find((entry) => entry.path === "/");
  const script = join(repoRoot, "packages/tolvek/runtime/client-renderer.mjs");
  const { TOLVEK_CLIENT_MINIFY, ...env } = process.env;
  const dev = spawnSync("node", [script, app, join(app, "app"), home.entry, "/", "{}"], { cwd: repoRoot, env, encoding: "utf8", maxBuffer: 1 << 28 });
  const development = Buffer.byteLength(JSON.parse(dev.stdout).script);
  console.log(
    `home bundle:            production ${(home.bytes / 1024).toFixed(1)} KiB, development ${(development / 1024).toFixed(1)} KiB, ` +
      `ratio ${ratio(home.bytes, development)} (goal <= 0.40)`,
  );

  const start = await startServer(app, { command: "start" });
  const devServer = await startServer(app, { command: "dev" });
  try {
    const timeFetch = async (url) => {
      const begin = process.hrtime.bigint();
      const response = await fetch(url);
      await response.arrayBuffer();
      if (response.status !== 200) throw new Error(`${url} answered ${response.status}`);
      return Number(process.hrtime.bigint() - begin) / 1e6;
    };
    for (let i = 0; i < 3; i++) {
      await timeFetch(start.url + "/"); // the first runs fill the renderers' caches
      await timeFetch(devServer.url + "/");
    }
    const latency = { start: [], dev: [] };
    for (let i = 0; i < 21; i++) {
      latency.start.push(await timeFetch(start.url + "/"));
      latency.dev.push(await timeFetch(devServer.url + "/"));
    }
    const [production, development] = [median(latency.start), median(latency.dev)];
    console.log(
      `home page GET:          start ${production.toFixed(1)} ms, dev ${development.toFixed(1)} ms, ` +
        `ratio ${ratio(production, development)} (goal <= 1.0)`,
    );
  } finally {
    await start.stop();
    await devServer.stop();
  }
} finally {
  removeApp(app);
}

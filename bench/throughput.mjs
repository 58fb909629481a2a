#!/usr/bin/env node
// Production throughput: `tolvek start` on the demo's /blog/hello under `wrk -t2 -c8` for 10 s
// (five rounds of 2 s, taking turns), against bench/reference-server.mjs (node:http +
// react-dom/server rendering the same tree with the same CSS), both measured in this run. Goals: requests/s >= 0.7x the reference's, p99 <=
// 2x the reference's p99. The page is one that depends on nothing but its path, so production
// answers repeated requests from the document it rendered first; the same server with
// TOLVEK_PAGE_CACHE=0 (a render in a warm worker per request) is measured too, for comparison,
// and the cached page asked for with `Accept-Encoding: gzip, br` (its Brotli copy, compressed
// once) against without it: goal >= 0.8x.
// Needs wrk (Debian: apt-get install -y wrk); without it the script says so and does nothing.
// Usage: node bench/throughput.mjs [tolvek-binary]
import { execFile, execFileSync, spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { exitWithoutWrk, median, serverHelpers } from "./lib.mjs";

const execFileAsync = promisify(execFile);
const { repoRoot, tolvekBin, copyApp, freePort, removeApp, startServer } = await serverHelpers();

exitWithoutWrk("throughput");

// Runs wrk (with the request header `header`, if any) and resolves to { rps, p99 } (p99 in ms).
// Asynchronous, so that this process keeps reading the servers' logs meanwhile: a server whose
// log pipe is full stalls, and would measure as answering nothing.
async function wrk(url, seconds, header) {
  const headerArgs = header ? ["-H", header] : [];
  const { stdout: out } = await execFileAsync("wrk", ["-t2", "-c8", `-d${seconds}s`, "--latency", ...headerArgs, url], { encoding: "utf8" });
  const rps = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]);
  const [, value, unit] = /99%\s+([\d.]+)(us|ms|s)/.exec(out);
  const p99 = Number(value) * { us: 0.001, ms: 1, s: 1000 }[unit];
  const non2xx = /Non-2xx or 3xx responses: (\d+)/.exec(out);
  if (non2xx) throw new Error(`${url}: ${non2xx[1]} failed responses\n${out}`);
  return { rps, p99 };
}

const root = copyApp(join(repoRoot, "examples/demo"));
execFileSync(tolvekBin, ["build", "--root", root], { cwd: repoRoot, stdio: "ignore" });
const server = await startServer(root, { command: "start" });
const rendering = await startServer(root, { command: "start", env: { TOLVEK_PAGE_CACHE: "0" } });
let reference = null;
try {
  const url = `${server.url}/blog/hello`;
  const page = await (await fetch(url)).text();
  const css = /<style data-tolvek-css>([\s\S]*?)<\/style>/.exec(page)[1];
  const cssFile = join(root, "bench-styles.css");
  writeFileSync(cssFile, css);
  const port = await freePort();
  reference = spawn("node", [join(repoRoot, "bench/reference-server.mjs"), root, cssFile, String(port)], {
    env: { ...process.env, NODE_ENV: "production" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise((done) => reference.stdout.once("data", done));
  const referenceUrl = `http://127.0.0.1:${port}/blog/hello`;

  const renderingUrl = `${rendering.url}/blog/hello`;
  const targets = {
    ours: url,
    theirs: referenceUrl,
    rendered: renderingUrl,
    compressed: url,
    loaded: `${server.url}/products`,
    api: `${server.url}/api/hello`,
  };
  const headers = { compressed: "Accept-Encoding: gzip, br" };
  for (const [name, target] of Object.entries(targets)) await wrk(target, 2, headers[name]); // warm them all
  // Five rounds of 2 s each, the servers taking turns, and the median round of each: a burst of
  // load from elsewhere on the machine then hits one round of one server, not its whole figure.
  const rounds = Object.fromEntries(Object.keys(targets).map((name) => [name, []]));
  for (let round = 0; round < 5; round++) {
    for (const [name, target] of Object.entries(targets)) rounds[name].push(await wrk(target, 2, headers[name]));
  }
  const medianRound = (runs) => ({ rps: median(runs.map((run) => run.rps)), p99: median(runs.map((run) => run.p99)) });
  const ours = medianRound(rounds.ours);
  const theirs = medianRound(rounds.theirs);
  const rendered = medianRound(rounds.rendered);
  const compressed = medianRound(rounds.compressed);
  const loaded = medianRound(rounds.loaded);
  const api = medianRound(rounds.api);
  const ratios = (run) =>
    `throughput ratio ${(run.rps / theirs.rps).toFixed(2)}, p99 ratio ${(run.p99 / theirs.p99).toFixed(2)}`;
  console.log(`tolvek start:                        ${ours.rps.toFixed(0)} requests/s, p99 ${ours.p99.toFixed(2)} ms`);
  console.log(`tolvek start, TOLVEK_PAGE_CACHE=0:   ${rendered.rps.toFixed(0)} requests/s, p99 ${rendered.p99.toFixed(2)} ms`);
  console.log(`tolvek start, page with load():      ${loaded.rps.toFixed(0)} requests/s, p99 ${loaded.p99.toFixed(2)} ms`);
  console.log(`tolvek start, API route:             ${api.rps.toFixed(0)} requests/s, p99 ${api.p99.toFixed(2)} ms`);
  console.log(`node:http + react:                   ${theirs.rps.toFixed(0)} requests/s, p99 ${theirs.p99.toFixed(2)} ms`);
  console.log(`tolvek start: ${ratios(ours)} (goals >= 0.7 and <= 2)`);
  console.log(`render per request: ${ratios(rendered)}`);
  console.log(`page with load(): ${ratios(loaded)} (goal >= 0.5)`);
  console.log(`API route: ${ratios(api)} (goal >= 0.5)`);
  console.log(
    `tolvek start, Accept-Encoding: gzip, br: ${compressed.rps.toFixed(0)} requests/s, p99 ${compressed.p99.toFixed(2)} ms; ` +
      `${(compressed.rps / ours.rps).toFixed(2)}x the uncompressed answers (goal >= 0.8)`,
  );
} finally {
  reference?.kill();
  await rendering.stop();
  await server.stop();
  removeApp(root);
}

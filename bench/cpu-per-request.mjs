#!/usr/bin/env node
// CPU time per request of each process of `tolvek start` (the server, its warm workers and
// anything they start) on the demo, under `wrk -t2 -c8` for 5 s after 2 s of warm-up: a figure
// that other load on the machine disturbs much less than requests per second. Read from
// /proc/PID/stat before and after the run.
// Usage: node bench/cpu-per-request.mjs [tolvek-binary] [path, default /blog/hello] [NAME=VALUE ...]
// (environment for the server, for example TOLVEK_PAGE_CACHE=0 to render every request).
import { execFile, execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { exitWithoutWrk, serverHelpers } from "./lib.mjs";

const run = promisify(execFile);
const { repoRoot, tolvekBin, copyApp, removeApp, startServer } = await serverHelpers();
const path = process.argv[3] ?? "/blog/hello";
const env = Object.fromEntries(process.argv.slice(4).map((pair) => [pair.slice(0, pair.indexOf("=")), pair.slice(pair.indexOf("=") + 1)]));
const ticksPerSecond = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

// The fields of /proc/PID/stat after the command name, or null once the process is gone.
function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    return text.slice(text.lastIndexOf(")") + 2).split(" ");
  } catch {
    return null;
  }
}
const cpuMs = (pid) => {
  const fields = stat(pid);
  return fields === null ? null : ((Number(fields[11]) + Number(fields[12])) * 1000) / ticksPerSecond;
};
// `pid` and its descendants.
function tree(pid) {
  const found = [pid];
  for (const entry of readdirSync("/proc")) {
    if (/^\d+$/.test(entry) && Number(stat(entry)?.[1]) === pid) found.push(...tree(Number(entry)));
  }
  return found;
}
const commandOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean).slice(0, 4).join(" ").slice(0, 90);
  } catch {
    return "(gone)";
  }
};

exitWithoutWrk("cpu-per-request");

const root = copyApp(join(repoRoot, "examples/demo"));
execFileSync(tolvekBin, ["build", "--root", root], { stdio: "ignore" });
const server = await startServer(root, { command: "start", env });
try {
  const url = server.url + path;
  await run("wrk", ["-t2", "-c8", "-d2s", url]);
  const before = new Map(tree(server.pid).map((pid) => [pid, cpuMs(pid)]));
  const { stdout } = await run("wrk", ["-t2", "-c8", "-d5s", url]);
  const requests = Number(/(\d+) requests in/.exec(stdout)[1]);
  const failed = /Non-2xx or 3xx responses: (\d+)/.exec(stdout);
  console.log(`${path} ${JSON.stringify(env)}: ${requests} requests in 5 s${failed ? `, ${failed[1]} failed` : ""}`);
  for (const pid of tree(server.pid)) {
    const now = cpuMs(pid);
    if (now === null) continue;
    const used = now - (before.get(pid) ?? 0);
    console.log(`  ${((used * 1000) / requests).toFixed(1).padStart(8)} us CPU a request  ${pid} ${commandOf(pid)}${before.has(pid) ? "" : " (started during the run)"}`);
  }
} finally {
  await server.stop();
  removeApp(root);
}

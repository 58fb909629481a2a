#!/usr/bin/env node
// Memory of `tolvek start` on the demo app with two warm workers (TOLVEK_RENDER_WORKERS=2): the
// resident memory (RSS) of the whole process tree (server, guardian, workers and whatever they
// started) idle after one request of each kind, then its peak and final value over a stretch of
// mixed load (cached pages, pages with `load()`, API routes, public files, client bundles, eight
// requests in flight), and each process's own RSS. A first server fills the build cache and is
// stopped, so the one measured serves the build as production does after its first start. Goal: the tree <= 120 MiB after the load. RSS is summed per process, so
// pages shared between processes count once per process, as `ps` shows them; the proportional
// share (PSS) beside it splits them between the processes that map them.
// Usage: node bench/memory.mjs [tolvek-binary]   (TOLVEK_BENCH_SECONDS sets the load's length, 60)
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { serverHelpers } from "./lib.mjs";

const { repoRoot, tolvekBin, copyApp, removeApp, startServer } = await serverHelpers();
const seconds = Number(process.env.TOLVEK_BENCH_SECONDS ?? 60);

// The process `pid` and every descendant, through /proc's children lists.
function processTree(pid) {
  const tree = [pid];
  for (let at = 0; at < tree.length; at++) {
    let tasks;
    try {
      tasks = readdirSync(`/proc/${tree[at]}/task`);
    } catch {
      continue;  // gone meanwhile
    }
    for (const task of tasks) {
      try {
        const children = readFileSync(`/proc/${tree[at]}/task/${task}/children`, "utf8").trim();
        if (children !== "") tree.push(...children.split(" ").map(Number));
      } catch {
        // the task ended meanwhile
      }
    }
  }
  return tree;
}

// RSS of one process in MiB, its proportional share (PSS: each page shared with other processes,
// such as the node binary's code in both workers, split between them; also with processes
// outside the tree, so on a machine running other Node.js programs it reads low) and its
// command line; null when it is gone.
function processMemory(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    const kib = Number(/^VmRSS:\s+(\d+) kB/m.exec(status)?.[1] ?? 0);
    let pss = kib;
    try {
      pss = Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))?.[1] ?? kib);
    } catch {
      // no smaps_rollup on this kernel: RSS stands in
    }
    const command = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").join(" ").trim();
    return { pid, mib: kib / 1024, pss: pss / 1024, command };
  } catch {
    return null;
  }
}

// CPU time (user + system) the tree's worker processes have used, in ms, by pid: what a smaller
// memory costs shows here, as garbage collection run more often.
function workerCpu(pid) {
  const used = new Map();
  for (const entry of processTree(pid)) {
    try {
      if (!readFileSync(`/proc/${entry}/cmdline`, "utf8").includes("worker.mjs")) continue;
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      used.set(entry, (Number(fields[11]) + Number(fields[12])) * 10);  // utime, stime: 100 ticks a second
    } catch {
      // gone meanwhile
    }
  }
  return used;
}

function treeMemory(pid) {
  const processes = processTree(pid).map(processMemory).filter((entry) => entry !== null);
  return {
    total: processes.reduce((sum, entry) => sum + entry.mib, 0),
    pss: processes.reduce((sum, entry) => sum + entry.pss, 0),
    processes,
  };
}

const paths = ["/", "/blog/hello", "/products", "/guestbook", "/api/hello", "/about", "/logo.svg", "/shop/shoes"];

async function fetchText(url) {
  const response = await fetch(url);
  const text = await response.text();
  if (response.status >= 500) throw new Error(`${url}: ${response.status}\n${text.slice(0, 400)}`);
  return text;
}

const root = copyApp(join(repoRoot, "examples/demo"));
execFileSync(tolvekBin, ["build", "--root", root], { cwd: repoRoot, stdio: "ignore" });
const env = { TOLVEK_RENDER_WORKERS: "2" };
const first = await startServer(root, { command: "start", env });
const home = await fetchText(`${first.url}/`);
const bundle = /src="(\/__tolvek\/client\/[^"]+)"/.exec(home)?.[1];
const all = bundle === undefined ? paths : [...paths, bundle];
for (const path of all) await fetchText(`${first.url}${path}`);
await first.stop();
const server = await startServer(root, { command: "start", env });
try {
  // One request of each kind first: the workers start and load React.
  for (const path of all) await fetchText(`${server.url}${path}`);
  await new Promise((done) => setTimeout(done, 2000));
  const idle = treeMemory(server.pid);

  let peak = idle.total;
  let requests = 0;
  const cpuBefore = workerCpu(server.pid);
  const sampler = setInterval(() => (peak = Math.max(peak, treeMemory(server.pid).total)), 250);
  const until = Date.now() + seconds * 1000;
  const client = async (offset) => {
    for (let index = offset; Date.now() < until; index++) {
      await fetchText(`${server.url}${all[index % all.length]}`);
      requests++;
    }
  };
  await Promise.all(Array.from({ length: 8 }, (_, offset) => client(offset)));
  clearInterval(sampler);
  const after = treeMemory(server.pid);
  peak = Math.max(peak, after.total);
  let cpu = 0;
  for (const [pid, ms] of workerCpu(server.pid)) cpu += ms - (cpuBefore.get(pid) ?? 0);

  const workers = (memory) =>
    memory.processes
      .filter((entry) => entry.command.includes("worker.mjs"))
      .map((entry) => entry.mib.toFixed(1))
      .join(", ");
  console.log(`tolvek start, 2 workers, process tree RSS:`);
  console.log(`  idle after one request of each kind: ${idle.total.toFixed(1)} MiB (workers: ${workers(idle)} MiB)`);
  console.log(`  mixed load, ${seconds} s, ${requests} requests: peak ${peak.toFixed(1)} MiB, after ${after.total.toFixed(1)} MiB (workers: ${workers(after)} MiB)`);
  for (const entry of after.processes) console.log(`    ${entry.mib.toFixed(1).padStart(6)} MiB  ${entry.command.slice(0, 100)}`);
  console.log(`  workers' CPU time: ${(cpu / requests).toFixed(3)} ms a request`);
  console.log(`  goal: <= 120 MiB after the load (${(after.total / 120).toFixed(2)}x of it)`);
  console.log(`  proportional share (PSS, shared pages split): idle ${idle.pss.toFixed(1)} MiB, after ${after.pss.toFixed(1)} MiB`);
} finally {
  await server.stop();
  removeApp(root);
}

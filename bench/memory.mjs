#!/usr/bin/env node
// Memory of `tolvek start` on the demo app with two warm workers (TOLVEK_RENDER_WORKERS=2): the
// memory of the whole process tree (server, guardian, workers and whatever they started) idle
// after one request of each kind, then its peak and final value over a stretch of mixed load
// (cached pages, pages with `load()`, API routes, public files, client bundles, eight requests in
// flight) and three seconds after it, and each process's own RSS. A first server fills the
// build cache and is stopped, so the one measured serves the build as production does after its
// first start.
//
// Three figures for the tree:
// - RSS summed per process, as `ps` shows it: a page mapped by several processes (the node
//   binary's code in both workers, shared libraries, the pages the guardian shares with the
//   server it was forked from) counts once per process, so this overstates what the tree takes.
// - Physical memory, each page counted once: the set of page frames the tree's processes have
//   resident, read from /proc/PID/pagemap (frame numbers are readable as root). This is what the
//   tree takes from the machine, and the goal (<= 120 MiB after the load) is judged by it.
//   Without access to frame numbers it is estimated from /proc/PID/smaps instead: private pages
//   summed, and each mapping's shared pages counted once among the processes that map it at the
//   same file offset or address (said so in the output).
// - The proportional share (PSS): each shared page split between the processes that map it, also
//   with processes outside the tree, so on a machine running other Node.js programs it reads low.
// Usage: node bench/memory.mjs [tolvek-binary]   (TOLVEK_BENCH_SECONDS sets the load's length, 60)
import { execFileSync } from "node:child_process";
import { closeSync, openSync, readdirSync, readFileSync, readSync } from "node:fs";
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

const PAGE_BYTES = 4096;

// The mappings of `pid` with resident pages, from /proc/PID/smaps: `{ start, end, key, rss,
// shared, private }`, sizes in KiB; `key` names what the mapping maps (a file and offset, or an
// anonymous range by address, which a forked child shares with its parent). [] when it is gone.
function residentMappings(pid) {
  let text;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, "utf8");
  } catch {
    return [];
  }
  const mappings = [];
  let current = null;
  for (const line of text.split("\n")) {
    const header = /^([0-9a-f]+)-([0-9a-f]+) \S+ ([0-9a-f]+) \S+ (\d+)\s*(.*)$/.exec(line);
    if (header !== null) {
      const [, start, end, offset, inode, name] = header;
      const key = inode !== "0" ? `${name} ${offset}` : `${name} ${start}-${end}`;
      current = { start: parseInt(start, 16), end: parseInt(end, 16), key, rss: 0, shared: 0, private: 0 };
      mappings.push(current);
      continue;
    }
    const field = /^(Rss|Shared_Clean|Shared_Dirty|Private_Clean|Private_Dirty):\s+(\d+) kB/.exec(line);
    if (field === null || current === null) continue;
    const kib = Number(field[2]);
    if (field[1] === "Rss") current.rss = kib;
    else if (field[1].startsWith("Shared")) current.shared += kib;
    else current.private += kib;
  }
  return mappings.filter((mapping) => mapping.rss > 0);
}

// The page frames resident in `mappings` of `pid`, added to `frames`; false when the frame
// numbers cannot be read (not root: the kernel reports them as 0).
function addFrames(pid, mappings, frames) {
  let fd;
  try {
    fd = openSync(`/proc/${pid}/pagemap`, "r");
  } catch {
    return false;
  }
  let readable = true;
  try {
    for (const { start, end } of mappings) {
      // One 64-bit entry per page: bit 63 says present, bits 0-54 hold the frame number.
      const entries = Buffer.alloc(((end - start) / PAGE_BYTES) * 8);
      const read = readSync(fd, entries, 0, entries.length, (start / PAGE_BYTES) * 8);
      for (let at = 0; at + 8 <= read; at += 8) {
        const high = entries.readUInt32LE(at + 4);
        if (high >>> 31 === 0) continue;
        const frame = (high & 0x7fffff) * 2 ** 32 + entries.readUInt32LE(at);
        if (frame === 0) readable = false;
        frames.add(frame);
      }
    }
  } catch {
    // the process ended meanwhile: what was read counts
  } finally {
    closeSync(fd);
  }
  return readable;
}

// The physical memory of the processes `pids` in MiB, each page counted once however many of
// them map it: `{ mib, exact }`, exact when counted by page frame, else estimated from smaps.
function physicalMemory(pids) {
  const frames = new Set();
  let exact = true;
  let privateKib = 0;
  const sharedKib = new Map();  // mapping key -> the most resident shared KiB one process has of it
  for (const pid of pids) {
    const mappings = residentMappings(pid);
    if (exact) exact = addFrames(pid, mappings, frames);
    for (const mapping of mappings) {
      privateKib += mapping.private;
      if (mapping.shared > 0) sharedKib.set(mapping.key, Math.max(sharedKib.get(mapping.key) ?? 0, mapping.shared));
    }
  }
  if (exact) return { mib: (frames.size * PAGE_BYTES) / 1048576, exact };
  let kib = privateKib;
  for (const shared of sharedKib.values()) kib += shared;
  return { mib: kib / 1024, exact };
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
  const tree = processTree(pid);
  const processes = tree.map(processMemory).filter((entry) => entry !== null);
  return {
    total: processes.reduce((sum, entry) => sum + entry.mib, 0),
    pss: processes.reduce((sum, entry) => sum + entry.pss, 0),
    physical: physicalMemory(tree),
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
  // One request of each kind first: the workers start and load React, and the server runs
  // whatever it runs once (the Tailwind CSS compiler): the tree's peak meanwhile is sampled.
  let startPeak = { total: 0, processes: [] };
  const startSampler = setInterval(() => {
    const processes = processTree(server.pid).map(processMemory).filter((entry) => entry !== null);
    const total = processes.reduce((sum, entry) => sum + entry.mib, 0);
    if (total > startPeak.total) startPeak = { total, processes };
  }, 100);
  for (const path of all) await fetchText(`${server.url}${path}`);
  clearInterval(startSampler);
  await new Promise((done) => setTimeout(done, 2000));
  const idle = treeMemory(server.pid);

  let peak = idle.total;
  let physicalPeak = idle.physical.mib;
  let requests = 0;
  const cpuBefore = workerCpu(server.pid);
  // RSS is cheap to read and sampled often; counting frames reads every process's page tables,
  // so it is sampled once a second.
  let samples = 0;
  const sampler = setInterval(() => {
    const tree = processTree(server.pid);
    peak = Math.max(peak, tree.map(processMemory).reduce((sum, entry) => sum + (entry?.mib ?? 0), 0));
    if (++samples % 4 === 0) physicalPeak = Math.max(physicalPeak, physicalMemory(tree).mib);
  }, 250);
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
  physicalPeak = Math.max(physicalPeak, after.physical.mib);
  let cpu = 0;
  for (const [pid, ms] of workerCpu(server.pid)) cpu += ms - (cpuBefore.get(pid) ?? 0);
  // A few seconds without requests: what the tree keeps once the load has passed.
  await new Promise((done) => setTimeout(done, 3000));
  const settled = treeMemory(server.pid);

  const workers = (memory) =>
    memory.processes
      .filter((entry) => entry.command.includes("worker.mjs"))
      .map((entry) => entry.mib.toFixed(1))
      .join(", ");
  console.log(`tolvek start, 2 workers, process tree RSS:`);
  // A process by its program and the first word after its options, file names without folders.
  const shortCommand = (command) => {
    const [program, ...words] = command.split(" ").map((word) => word.split("/").pop());
    return [program, words.find((word) => !word.startsWith("-"))].filter((word) => word !== undefined).join(" ");
  };
  const startProcesses = startPeak.processes.map((entry) => `${shortCommand(entry.command)} ${entry.mib.toFixed(1)}`);
  console.log(`  peak during the first request of each kind: ${startPeak.total.toFixed(1)} MiB (${startProcesses.join(", ")})`);
  console.log(`  idle after one request of each kind: ${idle.total.toFixed(1)} MiB (workers: ${workers(idle)} MiB)`);
  console.log(`  mixed load, ${seconds} s, ${requests} requests: peak ${peak.toFixed(1)} MiB, after ${after.total.toFixed(1)} MiB (workers: ${workers(after)} MiB)`);
  console.log(`  3 s after the load: ${settled.total.toFixed(1)} MiB (workers: ${workers(settled)} MiB)`);
  for (const entry of after.processes) console.log(`    ${entry.mib.toFixed(1).padStart(6)} MiB  ${entry.command.slice(0, 100)}`);
  console.log(`  workers' CPU time: ${(cpu / requests).toFixed(3)} ms a request`);
  const counted = after.physical.exact ? "by page frame" : "estimated from smaps: page frames are not readable here";
  console.log(`  physical memory, each page counted once (${counted}):`);
  console.log(`    idle ${idle.physical.mib.toFixed(1)} MiB, peak ${physicalPeak.toFixed(1)} MiB, after ${after.physical.mib.toFixed(1)} MiB, 3 s later ${settled.physical.mib.toFixed(1)} MiB`);
  console.log(`  goal: <= 120 MiB after the load, each page counted once: ${(after.physical.mib / 120).toFixed(2)}x of it (RSS summed: ${(after.total / 120).toFixed(2)}x)`);
  console.log(`  proportional share (PSS, shared pages split): idle ${idle.pss.toFixed(1)} MiB, after ${after.pss.toFixed(1)} MiB`);
} finally {
  await server.stop();
  removeApp(root);
}

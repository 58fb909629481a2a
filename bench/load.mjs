#!/usr/bin/env node
// Load and slow clients against `tolvek dev` on loopback, each figure against a reference
// measured in the same run:
// 1. 2,000 idle keep-alive connections open: median latency of a public file for another
//    client, against the same without them (goal <= 2.0).
// 2. 200 slowloris connections (a header byte every 2 s): the same latency ratio (goal <= 2.0),
//    then the time until the header deadline (10 s) has closed every one of them (goal: all
//    closed, in about 10 s rather than the 60 s idle timeout).
// 3. 100 clients asking for a 50 MB public file and reading what has arrived once a second: the
//    server's memory while they are served (goal < 100 MiB), the latency of a small public file
//    meanwhile against the quiet one (goal <= 2.0), and memory after they are gone against
//    before (goal: back).
// 4. Mixed traffic (pages, API route, public files, 404s, trace) for $LOAD_SECONDS (60) seconds
//    from 8 clients: unexpected statuses (goal 0) and memory at the end against the start
//    (goal <= 1.5).
// 5. Hot-reload burst: 1,000 files written at once with 20 WebSocket clients connected: clients
//    still connected (goal 20), messages each received against the files written, and the time
//    until every client had the reload.
// Usage: node bench/load.mjs [tolvek-binary]
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { Agent, request } from "node:http";
import { connect } from "node:net";
import { dirname, join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { median } from "./lib.mjs";

if (process.argv[2]) process.env.TOLVEK_BIN = resolve(process.argv[2]);
const { repoRoot } = await import("../tests/e2e/helpers.mjs");
const { startServer } = await import("../tests/e2e/server-helpers.mjs");
const loadSeconds = Number(process.env.LOAD_SECONDS ?? 60);
const ratio = (a, b) => (a / b).toFixed(2);

const scratch = join(repoRoot, "tests/e2e/.work");
mkdirSync(scratch, { recursive: true });
const root = mkdtempSync(join(scratch, "load-"));
const files = {
  "app/page.tsx": "export default function Page() { return <main>home</main>; }\n",
  "app/blog/[slug]/page.tsx": "export default function Post({ params }) { return <h1>{params.slug}</h1>; }\n",
  "app/api/ping/route.ts": "export function GET() { return Response.json({ pong: true }); }\n",
  "public/robots.txt": "User-agent: *\n",
};
for (const [path, content] of Object.entries(files)) {
  mkdirSync(join(root, dirname(path)), { recursive: true });
  writeFileSync(join(root, path), content);
}
writeFileSync(join(root, "public/big.bin"), Buffer.alloc(50 * 1024 * 1024, 7));

const server = await startServer(root, { maxFiles: 8192 });
const { port } = new URL(server.url);
const rssMiB = () => {
  const status = readFileSync(`/proc/${server.child.pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
};

function get(path, agent) {
  return new Promise((resolvePromise, reject) => {
    const started = performance.now();
    const req = request({ host: "127.0.0.1", port, path, agent }, (res) => {
      res.resume();
      res.on("end", () => resolvePromise({ status: res.statusCode, ms: performance.now() - started }));
    });
    req.on("error", reject);
    req.end();
  });
}

async function latency(samples = 40) {
  const times = [];
  for (let i = 0; i < samples; i += 1) times.push((await get("/robots.txt")).ms);
  return median(times);
}

try {
  await get("/robots.txt");
  const quiet = await latency();

  // 1. Idle keep-alive connections: each made one request and keeps its socket open.
  const idleAgent = new Agent({ keepAlive: true, maxSockets: Infinity, maxFreeSockets: Infinity });
  // All at once, so that no socket is reused: 2,000 distinct connections.
  await Promise.all(Array.from({ length: 2000 }, () => get("/robots.txt", idleAgent)));
  const idleOpen = Object.values(idleAgent.freeSockets).reduce((n, list) => n + list.length, 0);
  const withIdle = await latency();
  console.log(`idle keep-alive: ${idleOpen} open, latency ${withIdle.toFixed(2)} ms vs ${quiet.toFixed(2)} ms ` +
    `quiet: ratio ${ratio(withIdle, quiet)} (goal <= 2.0)`);
  idleAgent.destroy();

  // 2. Slowloris: a request line, then one header byte every 2 s.
  const slow = [];
  let closed = 0;
  for (let i = 0; i < 200; i += 1) {
    const socket = connect({ host: "127.0.0.1", port: Number(port) });
    socket.on("error", () => {});
    socket.on("close", () => { closed += 1; });
    socket.write("GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
    slow.push(socket);
  }
  const drip = setInterval(() => { for (const socket of slow) if (!socket.destroyed) socket.write("a"); }, 2000);
  await sleep(500);
  const withSlow = await latency();
  console.log(`slowloris: 200 open, latency ${withSlow.toFixed(2)} ms vs ${quiet.toFixed(2)} ms quiet: ` +
    `ratio ${ratio(withSlow, quiet)} (goal <= 2.0)`);
  const slowStart = performance.now();
  while (closed < slow.length && performance.now() - slowStart < 90_000) await sleep(250);
  clearInterval(drip);
  console.log(`slowloris: ${closed} of 200 closed by the header deadline after ${((performance.now() - slowStart) / 1000).toFixed(1)} s (goal: all)`);
  for (const socket of slow) socket.destroy();

  // 3. 100 slow readers of a 50 MB public file.
  const before = rssMiB();
  const readers = [];
  let readBytes = 0;
  for (let i = 0; i < 100; i += 1) {
    const socket = connect({ host: "127.0.0.1", port: Number(port) });
    socket.on("error", () => {});
    socket.pause();
    socket.write("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    readers.push(socket);
  }
  const trickle = setInterval(() => {
    for (const socket of readers) readBytes += socket.read()?.length ?? 0;
  }, 1000);
  await sleep(3000);
  const waiting = rssMiB();
  const served = await latency(20);
  const peak = Math.max(waiting, rssMiB());
  clearInterval(trickle);
  for (const socket of readers) socket.destroy();
  await sleep(1500);
  const after = rssMiB();
  console.log(`100 slow readers of a 50 MB file (${(readBytes / 1048576).toFixed(1)} MiB read): server memory ` +
    `${before.toFixed(0)} MiB before, ${peak.toFixed(0)} MiB while they read (goal < 100), ` +
    `${after.toFixed(0)} MiB after: ratio ${ratio(after, before)} (goal: back near 1.0); small file meanwhile ` +
    `${served.toFixed(2)} ms vs ${quiet.toFixed(2)} ms quiet: ratio ${ratio(served, quiet)} (goal <= 2.0)`);

  // 4. Mixed traffic.
  const mix = [
    ["/", 200], ["/blog/hello", 200], ["/api/ping", 200], ["/robots.txt", 200],
    ["/missing", 404], ["/__tolvek/trace?path=%2Fblog%2Fhello", 200],
  ];
  const startRss = rssMiB();
  const unexpected = new Map();
  let total = 0;
  const end = performance.now() + loadSeconds * 1000;
  await Promise.all(Array.from({ length: 8 }, async (_, client) => {
    for (let i = client; performance.now() < end; i += 1) {
      const [path, want] = mix[i % mix.length];
      const { status } = await get(path);
      total += 1;
      if (status !== want) unexpected.set(`${path} ${status}`, (unexpected.get(`${path} ${status}`) ?? 0) + 1);
    }
  }));
  const endRss = rssMiB();
  console.log(`mixed traffic: ${total} requests in ${loadSeconds} s, unexpected statuses: ` +
    `${unexpected.size === 0 ? "none" : JSON.stringify([...unexpected])} (goal none); memory ${startRss.toFixed(0)} -> ` +
    `${endRss.toFixed(0)} MiB: ratio ${ratio(endRss, startRss)} (goal <= 1.5)`);
  // 5. A burst of 1,000 file changes with 20 hot-reload clients connected.
  const { default: WebSocket } = await import("ws");
  const clients = await Promise.all(Array.from({ length: 20 }, () => new Promise((resolveOpen, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/__tolvek/hmr`);
    socket.received = 0;
    socket.on("message", (data) => {
      socket.received += 1;
      const message = JSON.parse(data);
      // The burst's own reload, not that of the new folder.
      if (message.type === "full-reload" && message.paths.length === 0) socket.reloadedAt ??= performance.now();
    });
    socket.once("open", () => resolveOpen(socket));
    socket.once("error", reject);
  })));
  mkdirSync(join(root, "app/burst"));
  const burstStart = performance.now();
  for (let i = 0; i < 1000; i += 1) writeFileSync(join(root, `app/burst/f${i}.ts`), "//");
  await sleep(3000);
  const connected = clients.filter((socket) => socket.readyState === WebSocket.OPEN).length;
  const reloaded = clients.filter((socket) => socket.reloadedAt);
  const lastReload = Math.max(...reloaded.map((socket) => socket.reloadedAt - burstStart));
  console.log(`hot-reload burst: 1000 files, ${connected} of 20 clients still connected (goal 20), ` +
    `${reloaded.length} reloaded, last after ${lastReload.toFixed(0)} ms; messages per client ` +
    `${Math.min(...clients.map((s) => s.received))}-${Math.max(...clients.map((s) => s.received))} for 1000 files`);
  for (const socket of clients) socket.close();
} finally {
  await server.stop();
  rmSync(root, { recursive: true, force: true });
}

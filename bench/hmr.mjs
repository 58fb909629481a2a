#!/usr/bin/env node
// Hot-reload latency: the time from a file write under app/ to its message arriving at a
// connected WebSocket client, median and p99 over 50 writes (goal: median <= 20 ms), first with
// one client and then with 100 connected clients (time to the last of them).
// Usage: node bench/hmr.mjs [tolvek-binary]
import { writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import WebSocket from "ws";
import { median, percentile } from "./lib.mjs";
import { copyApp, removeApp, startServer } from "../tests/e2e/server-helpers.mjs";

if (process.argv[2]) process.env.TOLVEK_BIN = resolve(process.argv[2]);
const here = new URL(".", import.meta.url).pathname;
const writes = 50;

function connect(url) {
  return new Promise((resolveOpen, reject) => {
    const socket = new WebSocket(url.replace("http", "ws") + "/__tolvek/hmr");
    socket.once("open", () => resolveOpen(socket));
    socket.once("error", reject);
  });
}

async function measure(server, app, clients) {
  const sockets = await Promise.all(Array.from({ length: clients }, () => connect(server.url)));
  const times = [];
  const file = join(app, "app/bench-target.tsx");
  for (let i = 0; i < writes; i++) {
    const arrivals = sockets.map(
      (socket) => new Promise((done) => socket.once("message", () => done(process.hrtime.bigint()))),
    );
    const start = process.hrtime.bigint();
    writeFileSync(file, `export const n = ${i};\n`);
    const ends = await Promise.all(arrivals);
    const last = ends.reduce((a, b) => (a > b ? a : b));
    times.push(Number(last - start) / 1e6);
    await new Promise((r) => setTimeout(r, 30)); // let the watcher settle between writes
  }
  for (const socket of sockets) socket.terminate();
  return times;
}

const app = copyApp(join(here, "../examples/demo"));
const server = await startServer(app);
try {
  for (const clients of [1, 100]) {
    const times = await measure(server, app, clients);
    console.log(
      `${clients} client(s): median ${median(times).toFixed(1)} ms, p99 ${percentile(times, 99).toFixed(1)} ms` +
        (clients === 1 ? " (goal: median <= 20 ms)" : ""),
    );
  }
} finally {
  await server.stop();
  removeApp(app);
}

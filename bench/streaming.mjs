#!/usr/bin/env node
// Streaming under `tolvek start`, each figure against its reference measured in the same run:
// - a page with a component suspended for 1 s: time to first byte (goal <= 50 ms) and to last byte
//   (goal within 1.1x of 1 s), streamed against the whole document (TOLVEK_STREAMING=0), median of
//   11 requests each, taking turns;
// - throughput of a cached page (/blog/hello) and of a page with load() (/products) under
//   `wrk -t2 -c8`, streamed against TOLVEK_STREAMING=0 (goal >= 0.9x), five rounds of 2 s taking
//   turns, the median round of each;
// - a server-sent-events route writing one event every 10 ms, its write time in the event: the
//   median delay from write to arrival at a client (goal <= 5 ms), against the same events written
//   by a bare node:http server.
// The app is the demo with three files added. The throughput part needs wrk (Debian: apt-get install
// -y wrk) and is skipped without it.
// Usage: node bench/streaming.mjs [tolvek-binary]
import { execFile, execFileSync, spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { dirname, join } from "node:path";
import { promisify } from "node:util";
import { median, serverHelpers } from "./lib.mjs";

const execFileAsync = promisify(execFile);
const { repoRoot, tolvekBin, copyApp, freePort, removeApp, startServer } = await serverHelpers();

const SUSPENSION_MS = 1000;
const REQUESTS = 11;
const EVENTS = 200;

// The write time of an event: wall-clock milliseconds with the fraction of a high-resolution
// clock, comparable between processes on one machine.
const NOW = "(performance.timeOrigin + performance.now())";
const eventSource = `let timer: any;
  let sent = 0;
  const body = new ReadableStream({
    start(controller) {
      timer = setInterval(() => {
        controller.enqueue(new TextEncoder().encode(\`data: \${sent++} \${${NOW}}\\n\\n\`));
        if (sent === ${EVENTS}) { clearInterval(timer); controller.close(); }
      }, 10);
    },
    cancel() { clearInterval(timer); },
  });`;
const added = {
  "app/bench-slow/page.tsx": `import { Suspense, use } from "react";
let later: Promise<string> | null = null;
function Later() {
  later ??= new Promise((resolve) => setTimeout(() => resolve("arrived later"), ${SUSPENSION_MS}));
  const text = use(later);
  later = null;
  return <p>{text}</p>;
}
export default function Slow() {
  return <section><h1>shell</h1><Suspense fallback={<p>waiting</p>}><Later /></Suspense></section>;
}
`,
  "app/api/bench-events/route.ts": `export function GET() {
  ${eventSource}
  return new Response(body, { headers: { "content-type": "text/event-stream", "cache-control": "no-cache" } });
}
`,
};
// The reference for the events: the same source served by node:http, one response per request.
const referenceEvents = `import { createServer } from "node:http";
import { Readable } from "node:stream";
createServer((request, response) => {
  ${eventSource.replace("let timer: any;", "let timer;")}
  response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  Readable.fromWeb(body).pipe(response);
  response.on("close", () => clearInterval(timer));
}).listen(Number(process.argv[2]), "127.0.0.1", () => console.log("listening"));
`;

// One GET on a raw socket: milliseconds to the first byte of the answer and to its last (the
// connection closes after it), and whether it was chunked.
function timeRequest(port, path) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, "127.0.0.1");
    const started = performance.now();
    let first = null;
    let head = "";
    socket.on("data", (data) => {
      first ??= performance.now() - started;
      if (head.length < 4096) head += data.toString("latin1");
    });
    socket.on("end", () => {
      const status = head.slice(0, head.indexOf("\r\n"));
      if (!status.includes(" 200 ")) return reject(new Error(`${path}: ${status}`));
      resolve({ first, last: performance.now() - started, chunked: /\r\ntransfer-encoding: chunked/i.test(head) });
    });
    socket.on("error", reject);
    socket.write(`GET ${path} HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n`);
  });
}

// Reads the events of `path` until the stream ends; resolves to the delays (ms) between each
// event's write time and its arrival here.
function eventDelays(port, path) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, "127.0.0.1");
    const delays = [];
    socket.setEncoding("utf8");
    socket.on("data", (text) => {
      const arrived = performance.timeOrigin + performance.now();
      for (const [, written] of text.matchAll(/data: \d+ ([\d.]+)\n/g)) delays.push(arrived - Number(written));
    });
    socket.on("end", () => resolve(delays));
    socket.on("error", reject);
    socket.write(`GET ${path} HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n`);
  });
}

// Runs wrk for `seconds` and resolves to requests/s. Asynchronous, so that this process keeps
// reading the servers' logs meanwhile: a server whose log pipe is full stalls.
async function wrk(url, seconds) {
  const { stdout: out } = await execFileAsync("wrk", ["-t2", "-c8", `-d${seconds}s`, url], { encoding: "utf8" });
  const non2xx = /Non-2xx or 3xx responses: (\d+)/.exec(out);
  if (non2xx) throw new Error(`${url}: ${non2xx[1]} failed responses\n${out}`);
  return Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]);
}

function hasWrk() {
  try {
    execFileSync("wrk", ["--version"], { stdio: "ignore" });
  } catch (error) {
    // wrk prints its version and exits with status 1; only a missing program is a problem.
    if (error.code === "ENOENT") return false;
  }
  return true;
}

const ms = (value) => `${value.toFixed(1)} ms`;
const root = copyApp(join(repoRoot, "examples/demo"));
for (const [path, content] of Object.entries(added)) {
  mkdirSync(join(root, dirname(path)), { recursive: true });
  writeFileSync(join(root, path), content);
}
writeFileSync(join(root, "bench-events.mjs"), referenceEvents);
execFileSync(tolvekBin, ["build", "--root", root], { cwd: repoRoot, stdio: "ignore" });
const streamed = await startServer(root, { command: "start" });
const whole = await startServer(root, { command: "start", env: { TOLVEK_STREAMING: "0" } });
let reference = null;
try {
  // A query of its own per request: the page cache answers repeated targets whole.
  let request = 0;
  const slow = () => `/bench-slow?n=${request++}`;
  for (const server of [streamed, whole]) await timeRequest(server.port, slow());
  const times = { streamed: [], whole: [] };
  for (let i = 0; i < REQUESTS; i++) {
    times.streamed.push(await timeRequest(streamed.port, slow()));
    times.whole.push(await timeRequest(whole.port, slow()));
  }
  if (!times.streamed.every((run) => run.chunked) || times.whole.some((run) => run.chunked)) {
    throw new Error("the streamed server answered whole or the other one streamed");
  }
  const first = (runs) => median(runs.map((run) => run.first));
  const last = (runs) => median(runs.map((run) => run.last));
  console.log(`page suspended for ${SUSPENSION_MS} ms, median of ${REQUESTS} requests`);
  console.log(`  streamed:            first byte ${ms(first(times.streamed))} (goal <= 50 ms), last byte ${ms(last(times.streamed))}`);
  console.log(`  TOLVEK_STREAMING=0:  first byte ${ms(first(times.whole))}, last byte ${ms(last(times.whole))}`);
  console.log(
    `  ratios: first byte streamed/whole ${(first(times.streamed) / first(times.whole)).toFixed(3)}x, ` +
      `last byte streamed/whole ${(last(times.streamed) / last(times.whole)).toFixed(2)}x, ` +
      `streamed last byte / ${SUSPENSION_MS} ms ${(last(times.streamed) / SUSPENSION_MS).toFixed(3)}x (goal <= 1.1)`,
  );

  if (hasWrk()) {
    const targets = {
      "cached page, streamed": `${streamed.url}/blog/hello`,
      "cached page, TOLVEK_STREAMING=0": `${whole.url}/blog/hello`,
      "page with load(), streamed": `${streamed.url}/products`,
      "page with load(), TOLVEK_STREAMING=0": `${whole.url}/products`,
    };
    for (const target of Object.values(targets)) await wrk(target, 2); // warm them all
    // Rounds taking turns: a burst of load from elsewhere hits one round, not a whole figure.
    const rounds = Object.fromEntries(Object.keys(targets).map((name) => [name, []]));
    for (let round = 0; round < 5; round++) {
      for (const [name, target] of Object.entries(targets)) rounds[name].push(await wrk(target, 2));
    }
    const rps = Object.fromEntries(Object.entries(rounds).map(([name, runs]) => [name, median(runs)]));
    console.log("throughput under wrk -t2 -c8, median of five 2 s rounds");
    for (const [name, value] of Object.entries(rps)) console.log(`  ${name.padEnd(38)} ${value.toFixed(0)} requests/s`);
    for (const kind of ["cached page", "page with load()"]) {
      const ratio = rps[`${kind}, streamed`] / rps[`${kind}, TOLVEK_STREAMING=0`];
      console.log(`  ${kind}: streamed/whole ${ratio.toFixed(2)}x (goal >= 0.9)`);
    }
  } else {
    console.log("throughput: skipped, wrk is not installed (Debian: apt-get install -y wrk)");
  }

  const port = await freePort();
  reference = spawn("node", [join(root, "bench-events.mjs"), String(port)], { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((done) => reference.stdout.once("data", done));
  await eventDelays(streamed.port, "/api/bench-events"); // an untimed run warms the route
  const ours = median(await eventDelays(streamed.port, "/api/bench-events"));
  const theirs = median(await eventDelays(port, "/"));
  console.log(`server-sent events every 10 ms, median delay from write to arrival over ${EVENTS} events`);
  console.log(`  tolvek start: ${ms(ours)} (goal <= 5 ms); node:http: ${ms(theirs)}; difference ${ms(ours - theirs)}`);
} finally {
  reference?.kill();
  await streamed.stop();
  await whole.stop();
  removeApp(root);
}

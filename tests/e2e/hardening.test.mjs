// Faults that must cost one request at most: a renderer that never ends, the server ending
// while renderers run, running out of descriptors, descriptors leaking into renderers, and
// clients that never read a large file. Processes are counted through /proc by a mark in their
// environment, which every renderer and what it starts inherits; the server and its guardian
// (forked from it) count as two.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, readlinkSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { join } from "node:path";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { makeProject } from "./helpers.mjs";
import { startServer } from "./server-helpers.mjs";

const page = "export default function Page() { return <main /> }\n";

// A page renderer that starts a grandchild and then never answers.
const hangingRenderer = `
import { spawn } from "node:child_process";
spawn("sleep", ["60"], { stdio: "ignore" });
setInterval(() => {}, 1000);
`;

function processesMarked(mark) {
  const needle = `TOLVEK_FAULT_MARK=${mark}\0`;
  let count = 0;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/environ`, "latin1").includes(needle)) count += 1;
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return count;
}

async function waitFor(predicate, what, ms = 10000) {
  const end = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function hangingProject() {
  return makeProject({ "app/page.tsx": page, "public/robots.txt": "User-agent: *\n", "hang.mjs": hangingRenderer });
}

test("a renderer past its deadline gets the error page naming the limit; the server goes on", async () => {
  const project = hangingProject();
  const mark = `deadline-${process.pid}`;
  const server = await startServer(project.root, {
    env: { TOLVEK_SSR_RENDERER: `${project.root}/hang.mjs`, TOLVEK_RENDER_TIMEOUT_MS: "700", TOLVEK_FAULT_MARK: mark },
  });
  try {
    const started = Date.now();
    const response = await fetch(`${server.url}/`);
    assert.equal(response.status, 500);
    assert.ok(Date.now() - started < 5000);
    assert.match(
      await response.text(),
      /<pre>Node for React SSR timed out after 700 ms and was stopped \(TOLVEK_RENDER_TIMEOUT_MS sets the limit\)<\/pre>/,
    );
    assert.equal(processesMarked(mark), 2);  // the server and its guardian alone
    assert.equal((await fetch(`${server.url}/robots.txt`)).status, 200);
  } finally {
    await server.stop();
    project.cleanup();
  }
});

// A read abandoned by its client stops its renderer at once (not at the deadline); a pipelined
// request behind it, or TOLVEK_CANCEL_ON_DISCONNECT=0, keeps the renderer running.
for (const [name, env, left] of [
  ["a client that leaves stops its renderer", {}, 0],
  ["with TOLVEK_CANCEL_ON_DISCONNECT=0 the renderer runs on", { TOLVEK_CANCEL_ON_DISCONNECT: "0" }, 2],
]) {
  test(name, async () => {
    const project = hangingProject();
    const mark = `leave-${Object.keys(env).length}-${process.pid}`;
    const server = await startServer(project.root, {
      env: { TOLVEK_SSR_RENDERER: `${project.root}/hang.mjs`, TOLVEK_FAULT_MARK: mark, ...env },
    });
    try {
      const socket = connect({ host: "127.0.0.1", port: Number(new URL(server.url).port) });
      socket.on("error", () => {});
      socket.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
      await waitFor(() => processesMarked(mark) === 4, `the renderer to start (${processesMarked(mark)} running)`);
      socket.destroy();
      await sleep(500);
      await waitFor(() => processesMarked(mark) === 2 + left, `the renderer to end (${processesMarked(mark)} left)`, 3000);
      assert.equal((await fetch(`${server.url}/robots.txt`)).status, 200);
    } finally {
      await server.stop();
      project.cleanup();
    }
  });
}

// Warm workers finish a job whose client left (only its answer is dropped); clients leaving
// while others wait for a worker must never cost the pool a worker.
test("clients that leave while warm renders run or wait leave the pool serving", async () => {
  const slowPage = "export default function Page() { const end = Date.now() + 150; while (Date.now() < end); return <main>slow</main> }\n";
  const project = makeProject({ "app/page.tsx": slowPage }, { inRepo: true });  // React resolves from the repository
  const server = await startServer(project.root, { env: { TOLVEK_RENDER_WORKERS: "1" } });
  try {
    assert.equal((await fetch(`${server.url}/`)).status, 200);
    for (let round = 0; round < 3; round += 1) {
      const sockets = Array.from({ length: 6 }, () => {
        const socket = connect({ host: "127.0.0.1", port: Number(new URL(server.url).port) });
        socket.on("error", () => {});
        socket.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        return socket;
      });
      await sleep(100);
      for (const socket of sockets) socket.destroy();
    }
    const answer = await fetch(`${server.url}/`, { signal: AbortSignal.timeout(15000) });
    assert.equal(answer.status, 200);
    assert.match(await answer.text(), /slow/);
  } finally {
    await server.stop();
    project.cleanup();
  }
});

test("an invalid renderer setting stops the start with a clear message", async () => {
  const project = hangingProject();
  await assert.rejects(
    startServer(project.root, { env: { TOLVEK_RENDER_CONCURRENCY: "0" } }),
    /TOLVEK_RENDER_CONCURRENCY must be a whole number above 0, not "0"/,
  );
  project.cleanup();
});

// However the server ends, nothing it started is left: SIGINT and SIGTERM end the renderers
// and what they started; after SIGKILL the kernel ends the renderers and the guardian their
// groups, the grandchildren included.
// The renderers never answer, so a graceful stop (SIGTERM, SIGINT) ends at once either when its
// time runs out or at a second signal.
for (const [name, signals, env] of [
  ["SIGTERM", ["SIGTERM"], { TOLVEK_SHUTDOWN_TIMEOUT_MS: "300" }],
  ["SIGINT", ["SIGINT"], { TOLVEK_SHUTDOWN_TIMEOUT_MS: "300" }],
  ["SIGKILL", ["SIGKILL"], {}],
  ["a second SIGTERM during the drain", ["SIGTERM", "SIGTERM"], {}],
]) {
  test(`after ${name} no renderer process is left`, async () => {
    const project = hangingProject();
    const mark = `${signals.length}${signals[0]}-${process.pid}`;
    const server = await startServer(project.root, {
      env: { TOLVEK_SSR_RENDERER: `${project.root}/hang.mjs`, TOLVEK_FAULT_MARK: mark, ...env },
    });
    try {
      fetch(`${server.url}/`).catch(() => {});
      fetch(`${server.url}/`).catch(() => {});
      // Two renderers with a grandchild each, plus the server and its guardian.
      await waitFor(() => processesMarked(mark) === 6, `the renderers to start (${processesMarked(mark)} running)`);
      const exited = new Promise((resolve) => server.child.once("exit", (code, how) => resolve(how)));
      for (const [i, signal] of signals.entries()) {
        if (i > 0) await sleep(200);  // the drain has begun, and waits for the renderers
        server.child.kill(signal);
      }
      assert.equal(await exited, signals.at(-1));
      await waitFor(() => processesMarked(mark) === 0, `the renderers to end (${processesMarked(mark)} left)`, 3000);
    } finally {
      await server.stop();
      project.cleanup();
    }
  });
}

// Skipped in the sanitizer build (scripts/check sets TOLVEK_SANITIZED): UndefinedBehaviorSanitizer
// needs a descriptor of its own to check a virtual call, and out of descriptors it reports Boost's
// sound error categories as broken objects and stops the server.
test("out of descriptors, the server keeps its listener and serves again once they free up", {
  skip: process.env.TOLVEK_SANITIZED === "1" && "UndefinedBehaviorSanitizer cannot run out of descriptors",
}, async () => {
  const project = hangingProject();
  // No connection bound below the descriptor limit, so that the server does run out of them.
  const server = await startServer(project.root, { command: "dev", maxFiles: 64, env: { TOLVEK_MAX_CONNECTIONS: "1000" } });
  const sockets = [];
  try {
    for (let i = 0; i < 120; i += 1) {
      const socket = connect({ host: "127.0.0.1", port: Number(new URL(server.url).port) });
      socket.on("error", () => {});
      sockets.push(socket);
    }
    await sleep(500);  // the server accepts until EMFILE, then pauses and retries
    for (const socket of sockets) socket.destroy();
    await sleep(300);
    const response = await fetch(`${server.url}/robots.txt`, { signal: AbortSignal.timeout(10000) }).catch((error) => {
      throw new Error(`${error.message}: ${error.cause?.message}\n${server.logs()}`);
    });
    assert.equal(response.status, 200);
    assert.equal(await response.text(), "User-agent: *\n");
    assert.equal(server.child.exitCode, null, server.logs());
  } finally {
    await server.stop();
    project.cleanup();
  }
});

// A renderer that records the descriptors it was given and leaves a grandchild behind, as a
// renderer starting a helper process would. The grandchild leaves the renderer's session with an
// environment of its own, which the server cannot follow, so it outlives the server.
const fdReportingRenderer = `
import { readdirSync, readlinkSync, writeFileSync } from "node:fs";
import { spawn } from "node:child_process";
const fds = {};
for (const fd of readdirSync("/proc/self/fd")) {
  try { fds[fd] = readlinkSync("/proc/self/fd/" + fd); } catch {}
}
writeFileSync(process.env.TOLVEK_FD_REPORT, JSON.stringify(fds));
const env = { PATH: process.env.PATH, TOLVEK_FAULT_MARK: process.env.TOLVEK_FAULT_MARK };
spawn("sleep", ["30"], { stdio: "ignore", detached: true, env }).unref();
`;

function socketInodes(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (target.startsWith("socket:")) inodes.add(target);
    } catch {
      // closed meanwhile
    }
  }
  return inodes;
}

test("renderers inherit neither the listener nor any connection, so the port is free once the server is gone", async () => {
  const project = makeProject({ "app/page.tsx": page, "fds.mjs": fdReportingRenderer });
  const mark = `cloexec-${process.pid}`;
  const report = join(project.root, "fds.json");
  const server = await startServer(project.root, {
    env: { TOLVEK_SSR_RENDERER: join(project.root, "fds.mjs"), TOLVEK_FD_REPORT: report, TOLVEK_FAULT_MARK: mark },
  });
  try {
    // Another connection stays open meanwhile: a renderer must not hold that one either.
    const other = connect({ host: "127.0.0.1", port: server.port });
    other.on("error", () => {});
    await new Promise((resolve) => other.once("connect", resolve));
    await fetch(`${server.url}/`);
    const serverSockets = socketInodes(server.pid);
    const given = Object.entries(JSON.parse(readFileSync(report, "utf8")));
    assert.deepEqual(given.filter(([, target]) => serverSockets.has(target)), []);
    other.destroy();

    const exited = new Promise((resolve) => server.child.once("exit", resolve));
    server.child.kill("SIGKILL");
    await exited;
    await waitFor(() => processesMarked(mark) === 1, "the renderer's grandchild alone to be left");
    const listener = createServer();
    await new Promise((resolve, reject) => {
      listener.once("error", reject);
      listener.listen(server.port, "127.0.0.1", resolve);
    });
    await new Promise((resolve) => listener.close(resolve));
  } finally {
    killMarked(mark);
    await server.stop();
    project.cleanup();
  }
});

// 20 clients ask for a 20 MB file and never read it. Read whole, that would be 400 MB in the
// server; sent in pieces from the open file, each waits with one piece at most.
test("clients that never read a large public file hold no copy of it; others are served meanwhile", async () => {
  const project = makeProject({ "app/page.tsx": page, "public/robots.txt": "User-agent: *\n" });
  const big = Buffer.alloc(20 * 1024 * 1024);
  for (let i = 0; i < big.length; i += 4) big.writeUInt32LE(i, i);
  writeFileSync(join(project.root, "public/big.bin"), big);
  const server = await startServer(project.root);
  const stalled = [];
  try {
    const before = rssMiB(server.pid);
    for (let i = 0; i < 20; i += 1) {
      const socket = connect({ host: "127.0.0.1", port: server.port });
      socket.on("error", () => {});
      socket.pause();
      socket.write("GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
      stalled.push(socket);
    }
    await sleep(1500);
    const waiting = rssMiB(server.pid);
    assert.ok(waiting - before < 60, `server memory grew from ${before} to ${waiting} MiB`);
    assert.equal(await (await fetch(`${server.url}/robots.txt`)).text(), "User-agent: *\n");
    // A client that reads gets the file byte for byte.
    const body = Buffer.from(await (await fetch(`${server.url}/big.bin`)).arrayBuffer());
    assert.ok(body.equals(big));
  } finally {
    for (const socket of stalled) socket.destroy();
    await server.stop();
    project.cleanup();
  }
});

function rssMiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
}

function killMarked(mark) {
  const needle = `TOLVEK_FAULT_MARK=${mark}\0`;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/environ`, "latin1").includes(needle)) process.kill(Number(name), "SIGKILL");
    } catch {
      // gone meanwhile, or not ours
    }
  }
}

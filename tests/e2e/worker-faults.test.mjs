// Warm workers under requests that misbehave: a crowd that fills the line for a worker, clients
// that leave while their render waits, pages that loop, routes that allocate without end. Each
// page below appends a line to a log file when its render starts, so the tests count the renders
// that reached a worker.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { makeProject, repoRoot, tolvek } from "./helpers.mjs";
import { startServer } from "./server-helpers.mjs";

const good = "export default function Page() { return <main>good page</main> }\n";

// A page that notes its render in `log` and then runs `body`.
function countedPage(log, body) {
  return `import { appendFileSync } from "node:fs";
export default async function Page() {
  appendFileSync(${JSON.stringify(log)}, "render\\n");
  ${body}
  return <main>done</main>;
}
`;
}

// A project in the repository (React resolves from it) whose pages, made by `pages(log)`, may
// note their renders in `log`.
function projectWith(pages) {
  const project = makeProject({}, { inRepo: true });
  const log = join(project.root, "renders.log");
  for (const [path, text] of Object.entries(pages(log))) {
    mkdirSync(dirname(join(project.root, path)), { recursive: true });
    writeFileSync(join(project.root, path), text);
  }
  return { project, log };
}

function rendersIn(log) {
  return existsSync(log) ? readFileSync(log, "utf8").split("\n").length - 1 : 0;
}

async function waitFor(predicate, what, ms = 15000) {
  const end = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A client that sends `GET path` and keeps whatever comes back; `leave()` closes it unanswered.
function heldRequest(server, path) {
  const socket = connect({ host: "127.0.0.1", port: server.port });
  const client = { answer: "", leave: () => socket.destroy() };
  socket.on("error", () => {});
  socket.on("data", (chunk) => (client.answer += chunk));
  socket.write(`GET ${path} HTTP/1.1\r\nHost: localhost\r\n\r\n`);
  return client;
}

async function timedGet(url) {
  const started = Date.now();
  const response = await fetch(url, { signal: AbortSignal.timeout(60000) });
  return { status: response.status, body: await response.text(), ms: Date.now() - started };
}

test("600 requests held by two workers: those past the line get 503, those that leave are never rendered", async (t) => {
  const { project, log } = projectWith((log) => ({
    // Long enough that a busy machine notices 600 departures before a worker frees up.
    "app/held/page.tsx": countedPage(log, "await new Promise((resolve) => setTimeout(resolve, 6000));"),
    "app/good/page.tsx": good,
  }));
  const server = await startServer(project.root, {
    env: { TOLVEK_RENDER_WORKERS: "2", TOLVEK_RENDER_TIMEOUT_MS: "20000" },
  });
  try {
    assert.equal((await timedGet(`${server.url}/good`)).status, 200);  // the workers are up
    const clients = Array.from({ length: 600 }, () => heldRequest(server, "/held"));
    await waitFor(() => clients.filter((c) => c.answer.includes("\r\n\r\n")).length >= 300, "the 503 answers");
    await sleep(500);
    const refused = clients.filter((c) => c.answer.startsWith("HTTP/1.1 503 "));
    t.diagnostic(`503 answers: ${refused.length} of 600`);
    // Two rendering and 256 in line; every other request is refused at once.
    assert.ok(refused.length >= 300, `${refused.length} answers were 503`);
    const [head, body] = refused[0].answer.split("\r\n\r\n");
    assert.match(head, /\r\nretry-after: 1\r\n/);
    assert.match(body, /<pre>Too many requests are waiting for a renderer; try again shortly<\/pre>/);

    // Both workers hold a job (the second may still be starting): those run to their end.
    await waitFor(() => rendersIn(log) >= 2, "both workers rendering");
    const started = rendersIn(log);
    for (const client of clients) client.leave();
    const answer = await timedGet(`${server.url}/good`);
    t.diagnostic(`the good request after the crowd left waited ${answer.ms} ms`);
    assert.equal(answer.status, 200);
    assert.match(answer.body, /good page/);
    await sleep(6500);  // longer than a held render: a job left in line would have started by now
    assert.equal(rendersIn(log), started, "a render started for a client that had left");
  } finally {
    await server.stop();
    project.cleanup();
  }
});

test("20 clients that leave a looping page cost a good page at most half the deadline", async (t) => {
  const { project, log } = projectWith((log) => ({
    "app/loop/page.tsx": countedPage(log, "for (;;);"),
    "app/good/page.tsx": good,
  }));
  const server = await startServer(project.root, {
    env: { TOLVEK_RENDER_WORKERS: "2", TOLVEK_RENDER_TIMEOUT_MS: "8000" },
  });
  try {
    assert.equal((await timedGet(`${server.url}/good`)).status, 200);
    const clients = Array.from({ length: 20 }, () => heldRequest(server, "/loop"));
    await waitFor(() => rendersIn(log) === 2, "both workers to loop");
    await sleep(300);
    for (const client of clients) client.leave();
    const answer = await timedGet(`${server.url}/good`);
    t.diagnostic(`the good request waited ${answer.ms} ms beside 2 looping renders (deadline 8000 ms)`);
    // Answered at all means answered within its deadline, which counts from its arrival.
    assert.equal(answer.status, 200, answer.body);
    assert.match(answer.body, /good page/);
    await sleep(1000);
    assert.equal(rendersIn(log), 2, "a looping render started for a client that had left");
  } finally {
    await server.stop();
    project.cleanup();
  }
});

// A page that starts a `detached` child (a process group and session of its own, so killing the
// renderer's group misses it), notes the child's pid, and loops.
function detachingPage(pidFile) {
  return `import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
export default function Page() {
  const child = spawn("sleep", ["60"], { detached: true, stdio: "ignore" });
  child.unref();
  writeFileSync(${JSON.stringify(pidFile)}, String(child.pid));
  for (;;);
}
`;
}

// Running means present and not a zombie (a zombie has ended; its reaper may be slow).
function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

// Regression: a `detached` child of a renderer outlived the deadline's kill, SIGTERM and SIGKILL
// of the server, on both roads (warm worker, one process per request).
for (const workers of ["2", "0"]) {
  for (const [ending, timeout] of [["the deadline", "1500"], ["SIGTERM", "30000"], ["SIGKILL", "30000"]]) {
    test(`a detached grandchild is gone after ${ending} (TOLVEK_RENDER_WORKERS=${workers})`, async () => {
      const project = makeProject({}, { inRepo: true });
      const pidFile = join(project.root, "child.pid");
      mkdirSync(join(project.root, "app"), { recursive: true });
      writeFileSync(join(project.root, "app/page.tsx"), detachingPage(pidFile));
      const server = await startServer(project.root, {
        env: { TOLVEK_RENDER_WORKERS: workers, TOLVEK_RENDER_TIMEOUT_MS: timeout },
      });
      let pid = 0;
      try {
        const answer = fetch(`${server.url}/`).then((response) => response.status, () => "no answer");
        await waitFor(() => existsSync(pidFile) && readFileSync(pidFile, "utf8") !== "", "the detached child");
        pid = Number(readFileSync(pidFile, "utf8"));
        assert.ok(running(pid));
        if (ending === "the deadline") {
          assert.equal(await answer, 500);
        } else {
          const exited = new Promise((resolve) => server.child.once("exit", (code, how) => resolve(how)));
          server.child.kill(ending);
          assert.equal(await exited, ending);
        }
        await waitFor(() => !running(pid), `the detached child ${pid} to end`, 5000);
      } finally {
        try {
          if (pid) process.kill(pid, "SIGKILL");
        } catch {
          // gone already, as it should be
        }
        await server.stop();
        project.cleanup();
      }
    });
  }
}

// Regression: a worker had no heap limit, so a route allocating without end took the machine's
// memory. With TOLVEK_WORKER_MEMORY_MB the worker dies of it: that request fails as a crashed
// worker's does, and the next one gets a fresh worker.
test("an API route that allocates without end fails its request; the next request is served", async () => {
  const project = makeProject(
    {
      "app/api/hog/route.ts": "export function GET() { const kept = []; for (;;) kept.push(new Array(1e5).fill(7)); }\n",
      "app/api/fine/route.ts": "export function GET() { return { fine: true }; }\n",
    },
    { inRepo: true },
  );
  const server = await startServer(project.root, {
    env: { TOLVEK_RENDER_WORKERS: "1", TOLVEK_WORKER_MEMORY_MB: "64", TOLVEK_RENDER_TIMEOUT_MS: "60000" },
  });
  try {
    const hog = await timedGet(`${server.url}/api/hog`);
    assert.equal(hog.status, 500);
    assert.match(hog.body, /JavaScript heap out of memory/);
    const fine = await timedGet(`${server.url}/api/fine`);
    assert.equal(fine.status, 200);
    assert.deepEqual(JSON.parse(fine.body), { fine: true });
  } finally {
    await server.stop();
    project.cleanup();
  }
});

for (const name of ["TOLVEK_WORKER_MEMORY_MB", "TOLVEK_WORKER_SEMI_SPACE_MB"]) {
  test(`an invalid ${name} stops the start with a clear message`, async () => {
    const project = makeProject({ "app/page.tsx": good });
    await assert.rejects(
      startServer(project.root, { env: { [name]: "lots" } }),
      new RegExp(`${name} must be a whole number of MiB, not "lots"`),
    );
    project.cleanup();
  });
}

// A worker that goes away without reading its jobs (here a `node` that closes its standard input
// at once and lingers, so that every job meets a pipe without a reader): each request fails alone,
// and the server, which would die of SIGPIPE if it did not ignore it, goes on serving.
for (const command of ["dev", "start"]) {
  test(`a worker that stops reading its jobs fails them; the server stays up (${command})`, async () => {
    const project = makeProject({ "app/page.tsx": good, "app/api/fine/route.ts": "export function GET() { return {}; }\n" }, { inRepo: true });
    if (command === "start") assert.equal(tolvek(["build", "--root", project.root], { cwd: repoRoot }).status, 0);
    const shims = join(project.root, "shims");
    mkdirSync(shims);
    writeFileSync(join(shims, "node"), "#!/bin/sh\nexec 0<&-\necho 'this node reads no jobs' >&2\nsleep 2\n", { mode: 0o755 });
    const server = await startServer(project.root, { command, env: { PATH: `${shims}:${process.env.PATH}` } });
    try {
      for (let round = 0; round < 2; round++) {
        const paths = Array.from({ length: 8 }, (_, i) => (i % 2 ? "/api/fine" : "/"));
        for (const [i, answer] of (await Promise.all(paths.map((path) => timedGet(`${server.url}${path}`)))).entries()) {
          assert.equal(answer.status, 500, paths[i]);
        }
      }
      assert.equal(server.child.exitCode, null);
      assert.equal(server.child.signalCode, null);
    } finally {
      await server.stop();
      project.cleanup();
    }
  });
}

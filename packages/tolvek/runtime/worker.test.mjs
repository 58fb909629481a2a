import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { appsRemovedAfterTests, callRoute, renderPage, runtimeDir } from "../test-fixtures/harness.mjs";

const recordLoads = fileURLToPath(new URL("../test-fixtures/record-loads.mjs", import.meta.url));
const countFs = fileURLToPath(new URL("../test-fixtures/count-fs.mjs", import.meta.url));
const recordGc = fileURLToPath(new URL("../test-fixtures/record-gc.mjs", import.meta.url));
const createApp = appsRemovedAfterTests();

// Starts worker.mjs as the server does (node, the script, `workerArgs`, jobs on standard input)
// with `env`, recording the modules it loads into `loadsFile` or, with `fsFile`, its
// file-system calls per answer (count-fs.mjs) or, with `gcFile`, the times of the collections
// it forced (record-gc.mjs). Returns `{ run(script, args), stop() }`: `run`
// sends one job (with `request`, a Buffer in the request file's form, after its line, and the
// job fields of `fields`) and resolves to its parsed record; `stop` closes standard input and resolves to what was recorded
// once the worker has exited.
function startWorker(env, { loadsFile, fsFile, gcFile, workerArgs = [] }) {
  const [preload, recordFile] =
    gcFile !== undefined ? [recordGc, gcFile] : fsFile !== undefined ? [countFs, fsFile] : [recordLoads, loadsFile];
  const child = spawn(process.execPath, ["--import", preload, path.join(runtimeDir, "worker.mjs"), ...workerArgs], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, ...env, TOLVEK_TEST_LOADS_FILE: loadsFile, TOLVEK_TEST_FS_FILE: fsFile, TOLVEK_TEST_GC_FILE: gcFile },
  });
  let buffered = Buffer.alloc(0);
  let waiting = null;
  // One answer: a header line, then the record, the logs and the raw field's bytes.
  const takeAnswer = () => {
    const end = buffered.indexOf(10);
    if (end === -1 || waiting === null) return;
    const header = JSON.parse(buffered.subarray(0, end).toString("utf8"));
    const length = header.stdoutBytes + header.stderrBytes + (header.rawBytes ?? 0);
    if (buffered.length < end + 1 + length) return;
    const record = JSON.parse(buffered.subarray(end + 1, end + 1 + header.stdoutBytes).toString("utf8"));
    // A field sent as raw bytes after the logs (a client script) is put back into the record.
    if (header.rawField !== undefined) {
      const rawStart = end + 1 + header.stdoutBytes + header.stderrBytes;
      record[header.rawField] = buffered.subarray(rawStart, rawStart + header.rawBytes).toString("utf8");
    }
    buffered = buffered.subarray(end + 1 + length);
    const resolve = waiting;
    waiting = null;
    resolve(record);
  };
  child.stdout.on("data", (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    takeAnswer();
  });
  let id = 0;
  return {
    run(kind, fields, request = null, extra = {}) {
      return new Promise((resolve) => {
        waiting = resolve;
        const job = { id: ++id, kind, job: fields, env: {}, ...extra };
        if (request !== null) job.requestBytes = request.length;
        child.stdin.write(Buffer.concat([Buffer.from(`${JSON.stringify(job)}\n`), request ?? Buffer.alloc(0)]));
      });
    },
    // The command lines of the worker's child processes, once none is left or after five
    // seconds (a child that was just told to end may take a moment to be reaped).
    async children() {
      const deadline = Date.now() + 5000;
      for (;;) {
        const commands = childCommands(child.pid);
        if (commands.length === 0 || Date.now() > deadline) return commands;
        await new Promise((done) => setTimeout(done, 50));
      }
    },
    stop() {
      return new Promise((resolve) => {
        child.on("exit", () => resolve(JSON.parse(readFileSync(recordFile, "utf8"))));
        child.stdin.end();
      });
    },
  };
}

// The command lines of the child processes of `pid`, from /proc.
function childCommands(pid) {
  const commands = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    const children = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
    for (const child of children === "" ? [] : children.split(" ")) {
      try {
        commands.push(readFileSync(`/proc/${child}/cmdline`, "utf8").split("\0").join(" ").trim());
      } catch {
        // reaped meanwhile
      }
    }
  }
  return commands;
}

// What only a build needs: the runtime's build modules and the build tools themselves.
const BUILD_CODE = /\/runtime\/(esbuild-driver|css-modules|client-bundle|refresh-transform)\.mjs$|\/node_modules\/(esbuild|@babel\/[^/]+|react-refresh)\//;

// What the build cache needs: a page with a layout, a CSS Module and `load`, and an API route.
// Returns `{ app, env, pageJob, routeJob }` once the cache is filled as the first requests
// after a build fill it.
async function builtApp() {
  const app = createApp({
    "app/layout.tsx": "export default function Layout({ children }) { return <main>{children}</main>; }\n",
    "app/page.tsx": 'import styles from "./page.module.css";\nexport default function Page({ data }) { return <p className={styles.note}>{data.word}</p>; }\n',
    "app/page.module.css": ".note { color: teal; }\n",
    "app/server.ts": 'export function load() { return { word: "loaded" }; }\n',
    "app/api/hello/route.ts": 'export function GET() { return { hello: "world" }; }\n',
  });
  const env = { NODE_ENV: "production" };
  const pageJob = { root: app.root, appDir: app.appDir, routeFile: app.file("app/page.tsx"), path: "/", params: {} };
  const routeJob = { root: app.root, routeFile: app.file("app/api/hello/route.ts"), method: "GET", path: "/api/hello", params: {} };
  assert.equal((await renderPage(app, "app/page.tsx", "/", {}, { env })).record.ok, true);
  assert.equal((await callRoute(app, "app/api/hello/route.ts", "GET", "/api/hello", {}, { env })).record.ok, true);
  return { app, env, pageJob, routeJob };
}

describe("worker", () => {
  const rows = [
    {
      name: "a production worker whose build cache is warm loads no build code for a page and an API route",
      edit: null,
      build: [],
    },
    {
      // The other side of the same check: a stale entry is a build, and the recorder sees it.
      name: "a production worker loads the esbuild driver when a page's sources changed since its last build",
      edit: ["app/page.tsx", 'import styles from "./page.module.css";\nexport default function Page() { return <p className={styles.note}>edited</p>; }\n'],
      build: ["/node_modules/esbuild/", "/runtime/css-modules.mjs", "/runtime/esbuild-driver.mjs"],
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const { app, env, pageJob, routeJob } = await builtApp();
      if (row.edit !== null) app.write(...row.edit);

      const worker = startWorker(env, { loadsFile: app.file("loads.json") });
      const page = await worker.run("page", pageJob);
      const route = await worker.run("api", routeJob);
      const loads = await worker.stop();

      assert.equal(page.ok, true, JSON.stringify(page));
      assert.match(page.html, row.edit === null ? /<main><p class="page_[\w-]+_note">loaded<\/p><\/main>/ : /edited/);
      assert.deepEqual(route, { ok: true, status: 200, headers: { "content-type": "application/json" }, body: '{"hello":"world"}' });
      // The recorder saw the render itself.
      assert.ok(loads.some((file) => file.endsWith("/runtime/server-react.mjs")), loads.join("\n"));
      const build = [...new Set(loads.filter((file) => BUILD_CODE.test(file)).map((file) => BUILD_CODE.exec(file)[0]))].sort();
      assert.deepEqual(build, row.build);
    });
  }

  // A save of a component makes the server ask for an update of that module alone before any
  // page asks for it; the page that cannot take it builds its own whole bundle.
  test("a clientUpdate job answers with the update of the saved modules, or without a script when none builds", async () => {
    const app = createApp({
      "app/page.tsx": 'import { Badge } from "../components/badge";\nexport default function Page() { return <Badge />; }\n',
      "components/badge.tsx": 'export function Badge() { return <b>badge-label</b>; }\n',
      "lib/server-only.ts": 'import { readFileSync } from "node:fs";\nexport const text = readFileSync("x", "utf8");\n',
    });
    const worker = startWorker({ NODE_ENV: "development" }, { loadsFile: app.file("loads.json") });
    const update = (file) => worker.run("clientUpdate", { root: app.root, appDir: app.file("app"), update: [app.file(file)] });
    const built = await update("components/badge.tsx");
    assert.equal(built.ok, true, JSON.stringify(built));
    assert.match(built.script, /function Badge\(\)/);
    assert.match(built.script, /badge-label/);
    assert.ok(!built.script.includes("hydrateRoot"), "an update, not a page's bundle");
    assert.deepEqual(await update("lib/server-only.ts"), { ok: true, script: null });
    await worker.stop();
  });

  // The first save a worker builds an update for no longer waits for Babel and esbuild to load.
  test("a development worker loads the update's build code once idle after its first job; a production worker never does", async () => {
    const app = createApp({ "app/api/hello/route.ts": 'export function GET() { return { hello: "world" }; }\n' });
    const fields = { root: app.root, routeFile: app.file("app/api/hello/route.ts"), method: "GET", path: "/api/hello", params: {} };
    const rows = [
      { name: "development", env: {}, workerArgs: [], warmed: true },
      { name: "switched off", env: { TOLVEK_WORKER_WARM_BUILD: "0" }, workerArgs: [], warmed: false },
      { name: "production", env: { NODE_ENV: "production" }, workerArgs: ["--production"], warmed: false },
    ];
    for (const row of rows) {
      const worker = startWorker(row.env, { loadsFile: app.file(`loads-${row.workerArgs.length}-${row.name}.json`), workerArgs: row.workerArgs });
      assert.equal((await worker.run("api", fields)).body, '{"hello":"world"}');
      await new Promise((done) => setTimeout(done, 2500));
      const loads = await worker.stop();
      const warmed = ["/runtime/refresh-transform.mjs", "/@babel/core/", "/react-refresh/"].map((part) => loads.some((file) => file.includes(part)));
      assert.deepEqual(warmed, [row.warmed, row.warmed, row.warmed], `${row.name}:\n${loads.filter((file) => !file.includes("node:")).join("\n")}`);
    }
  });

  // The first requests after a deployment fill the build cache; esbuild's service process is not
  // needed after that, and a production worker kept it resident for its whole life.
  test("a production worker kept esbuild's service running after the build a request needed", async () => {
    const { app, env, pageJob } = await builtApp();
    const worker = startWorker(env, { loadsFile: app.file("loads.json"), workerArgs: ["--production"] });
    const rendered = [];
    const children = [];
    // Two builds in a row (two pages the cache has not seen): the second starts the service again
    // after the first stopped it.
    for (const word of ["first", "second"]) {
      app.write(`app/${word}/page.tsx`, `export default function Page() { return <p>${word}</p>; }\n`);
      const job = { ...pageJob, routeFile: app.file(`app/${word}/page.tsx`), path: `/${word}` };
      rendered.push(/^<main>.*?<\/main>/.exec((await worker.run("page", job)).html)?.[0]);
      children.push(await worker.children());
    }
    const loads = await worker.stop();

    assert.deepEqual(rendered, ["<main><p>first</p></main>", "<main><p>second</p></main>"]);
    assert.deepEqual(children, [[], []]);
    assert.ok(loads.some((file) => file.endsWith("/runtime/esbuild-driver.mjs")), "the jobs did build");
  });

  // A production build does not change while it is served: the first page and the first API
  // call may check the build cache's inputs, the packages and the runtime, later ones look at no
  // file. A development worker keeps checking before every job, so that an edit is seen at once.
  const modes = [
    { name: "a production worker makes no file-system call for a job it has served before", workerArgs: ["--production"] },
    { name: "a development worker checks its runtime and the page's sources before every job", workerArgs: [] },
  ];
  for (const mode of modes) {
    test(mode.name, async () => {
      const { app, env, pageJob, routeJob } = await builtApp();

      const worker = startWorker(env, { fsFile: app.file("fs.json"), workerArgs: mode.workerArgs });
      for (let round = 0; round < 3; round++) {
        assert.match((await worker.run("page", pageJob)).html, /^<main><p class="page_[\w-]+_note">loaded<\/p><\/main>/);
        assert.equal((await worker.run("api", routeJob)).body, '{"hello":"world"}');
      }
      // Part k holds what job k + 1 did: pages in the even parts, API calls in the odd ones.
      const parts = await worker.stop();
      assert.ok(parts[0].includes(`readFileSync ${app.file("app/page.tsx")}`), parts[0].join("\n"));
      assert.ok(parts[1].includes(`readFileSync ${app.file("app/api/hello/route.ts")}`), parts[1].join("\n"));
      const later = parts.slice(2, 6);
      if (mode.workerArgs.length > 0) {
        assert.deepEqual(later, [[], [], [], []]);
      } else {
        later.forEach((part, index) => {
          const source = index % 2 === 0 ? "app/page.tsx" : "app/api/hello/route.ts";
          for (const call of [`statSync ${path.join(runtimeDir, "worker.mjs")}`, `readFileSync ${app.file(source)}`]) {
            assert.ok(part.includes(call), `${call} missing from job ${index + 3}:\n${part.join("\n")}`);
          }
        });
      }
    });
  }
});

describe("worker working directory", () => {
  // Application code runs with the project root as its working directory whichever way the
  // server names the root: a relative root is the server's, resolved from where the worker
  // started, and a job with an absolute root needs no detour through that directory.
  test("an API route runs in the project root for absolute and relative roots, job after job", async () => {
    const app = createApp({ "app/api/cwd/route.ts": "export function GET() { return { cwd: process.cwd() }; }\n" });
    const env = { NODE_ENV: "production" };
    const job = (root) => ({ root, routeFile: path.join(root, "app/api/cwd/route.ts"), method: "GET", path: "/api/cwd", params: {} });
    const relative = path.relative(process.cwd(), app.root);
    assert.ok(!path.isAbsolute(relative) && relative !== "");
    const worker = startWorker(env, { loadsFile: app.file("loads.json"), workerArgs: ["--production"] });
    const seen = [];
    for (const root of [app.root, relative, app.root, relative]) {
      const answer = await worker.run("api", job(root));
      assert.equal(answer.ok, true, JSON.stringify(answer));
      seen.push(JSON.parse(answer.body).cwd);
    }
    await worker.stop();
    assert.deepEqual(seen, Array(4).fill(app.root));
  });
});

describe("worker generations", () => {
  // The server moves the generation whenever its watcher sees a change, so a development worker
  // whose jobs carry one looks at its sources and its runtime once per generation: an edit made
  // without a new generation is not looked for, and the next generation sees it.
  test("a development worker checks its inputs again only when the job's generation moved", async () => {
    const { app, env, pageJob } = await builtApp();
    const worker = startWorker(env, { fsFile: app.file("fs.json") });
    const render = async (generation) => (await worker.run("page", pageJob, null, { generation })).html;
    const loaded = /^<main><p class="page_[\w-]+_note">loaded<\/p><\/main>/;
    for (let round = 0; round < 3; round++) assert.match(await render(1), loaded);
    writeFileSync(app.file("app/server.ts"), 'export function load() { return { word: "edited" }; }\n');
    assert.match(await render(1), loaded, "the same generation does not look at the sources");
    assert.match(await render(2), /^<main><p class="page_[\w-]+_note">edited<\/p><\/main>/);
    for (let round = 0; round < 2; round++) assert.match(await render(2), /edited/);

    const parts = await worker.stop();
    const runtime = `statSync ${path.join(runtimeDir, "worker.mjs")}`;
    const checks = (part) => part.filter((call) => call === runtime || call.startsWith(`readFileSync ${app.root}/app/`));
    // Part k holds what job k + 1 did.
    assert.deepEqual(parts.slice(1, 4).map(checks), [[], [], []], "no checks within generation 1");
    assert.ok(parts[4].includes(runtime), parts[4].join("\n"));
    // The job after the rebuild finds the new cache entry and checks it once; then nothing.
    assert.deepEqual(checks(parts[6]), [], "no checks within generation 2");
  });
});

describe("worker idle collection", () => {
  // A worker that falls idle collects the garbage of the jobs it ran, once: V8 leaves it in the
  // heap for as long as no job comes. Each phase runs `jobs` API jobs `gap` ms apart, then waits
  // `wait` ms; `collected` says whether the worker collected during each phase.
  const rows = [
    {
      name: "a worker collects once after a burst of jobs, not again while it stays idle, and again after its next job",
      idleMs: "100",
      phases: [{ jobs: 3, gap: 0, wait: 1500 }, { jobs: 0, gap: 0, wait: 1000 }, { jobs: 1, gap: 0, wait: 1500 }],
      collected: [true, false, true],
    },
    {
      // Jobs closer together than the idle time: the worker is never idle long enough.
      name: "a job arriving within the idle time postpones the collection",
      // (Wide margins: on a busy machine a 100 ms pause and a job can take several times that.)
      idleMs: "1500",
      phases: [{ jobs: 6, gap: 100, wait: 0 }, { jobs: 0, gap: 0, wait: 3000 }],
      collected: [false, true],
    },
    { name: "TOLVEK_WORKER_IDLE_GC_MS=0 turns the collection off", idleMs: "0", phases: [{ jobs: 3, gap: 0, wait: 800 }], collected: [false] },
  ];
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  for (const row of rows) {
    test(row.name, async () => {
      const app = createApp({ "app/api/hello/route.ts": 'export function GET() { return { hello: "world" }; }\n' });
      const fields = { root: app.root, routeFile: app.file("app/api/hello/route.ts"), method: "GET", path: "/api/hello", params: {} };
      const worker = startWorker({ NODE_ENV: "production", TOLVEK_WORKER_IDLE_GC_MS: row.idleMs }, { gcFile: app.file("gc.json") });
      // A first job outside the phases: its build and the worker's start-up are not measured.
      assert.equal((await worker.run("api", fields)).body, '{"hello":"world"}');
      await sleep(Number(row.idleMs) + 800);

      const bounds = [Date.now()];
      for (const phase of row.phases) {
        for (let index = 0; index < phase.jobs; index++) {
          if (index > 0) await sleep(phase.gap);
          assert.equal((await worker.run("api", fields)).body, '{"hello":"world"}');
        }
        await sleep(phase.wait);
        bounds.push(Date.now());
      }
      const times = await worker.stop();

      const collected = row.phases.map((_, index) => times.some((at) => at >= bounds[index] && at < bounds[index + 1]));
      assert.deepEqual(collected, row.collected);
    });
  }
});

describe("worker job framing", () => {
  // The request of a job follows its line as counted bytes: a body holding line feeds and bytes
  // that are not UTF-8 arrives whole, the next job's line is read after it, and a production
  // worker reads no request file for it.
  test("a job's request arrives as the bytes after its line and the next job stays in step", async () => {
    const app = createApp({
      "app/api/echo/route.ts":
        "export async function POST(request: Request) {\n" +
        "  const body = Buffer.from(await request.arrayBuffer());\n" +
        '  return { url: request.url, type: request.headers.get("content-type"), body: body.toString("hex") };\n' +
        "}\n",
    });
    const env = { NODE_ENV: "production" };
    const fields = { root: app.root, routeFile: app.file("app/api/echo/route.ts"), method: "POST", path: "/api/echo", params: {} };
    const body = Buffer.from([0x61, 0x0a, 0xff, 0x7b, 0x0a, 0x62]);
    const head = { method: "POST", target: "/api/echo?x=1", headers: [["host", "example.test"], ["content-type", "text/odd"]] };
    const request = Buffer.concat([Buffer.from(`${JSON.stringify(head)}\n`), body]);
    const expected = { url: "http://example.test/api/echo?x=1", type: "text/odd", body: body.toString("hex") };

    const worker = startWorker(env, { fsFile: app.file("fs.json"), workerArgs: ["--production"] });
    const answers = [];
    for (let round = 0; round < 3; round++) answers.push(JSON.parse((await worker.run("api", fields, request)).body));
    const parts = await worker.stop();

    assert.deepEqual(answers, [expected, expected, expected]);
    assert.deepEqual(parts.slice(2, 3), [[]]);
  });

  // The server may send a job before the last is answered: jobs run one after the other and are
  // answered in the order they came; a job taken back while it waits ({"cancel":N}) is answered
  // as withdrawn in its turn and never runs (the route counts its calls).
  test("jobs sent back to back are answered in order, and one taken back while waiting never runs", async () => {
    const app = createApp({ "app/api/count/route.ts": "let calls = 0;\nexport function GET() { return { calls: ++calls }; }\n" });
    const fields = { root: app.root, routeFile: app.file("app/api/count/route.ts"), method: "GET", path: "/api/count", params: {} };
    const head = Buffer.from(`${JSON.stringify({ method: "GET", target: "/api/count", headers: [["host", "example.test"]] })}\n`);
    const job = (id) => Buffer.concat([Buffer.from(`${JSON.stringify({ id, kind: "api", job: fields, env: {}, requestBytes: head.length })}\n`), head]);
    const child = spawn(process.execPath, [path.join(runtimeDir, "worker.mjs"), "--production"], {
      stdio: ["pipe", "pipe", "inherit"],
      env: { ...process.env, NODE_ENV: "production" },
    });
    let out = Buffer.alloc(0);
    const answers = [];
    const read = () => {
      for (;;) {
        const end = out.indexOf(10);
        if (end === -1) return;
        const header = JSON.parse(out.subarray(0, end).toString("utf8"));
        const length = header.withdrawn ? 0 : header.stdoutBytes + header.stderrBytes;
        if (out.length < end + 1 + length) return;
        const record = header.withdrawn ? null : JSON.parse(out.subarray(end + 1, end + 1 + header.stdoutBytes).toString("utf8"));
        answers.push({ id: header.id, withdrawn: header.withdrawn === true, body: record && JSON.parse(record.body) });
        out = out.subarray(end + 1 + length);
      }
    };
    const three = new Promise((resolve) => {
      child.stdout.on("data", (chunk) => {
        out = Buffer.concat([out, chunk]);
        read();
        if (answers.length === 3) resolve();
      });
    });
    child.stdin.write(Buffer.concat([job(1), job(2), job(3), Buffer.from('{"cancel":2}\n')]));
    await three;
    child.stdin.end();
    assert.deepEqual(answers, [
      { id: 1, withdrawn: false, body: { calls: 1 } },
      { id: 2, withdrawn: true, body: null },
      { id: 3, withdrawn: false, body: { calls: 2 } },
    ]);
  });

  // What the server never sends, each to a fresh worker: the worker says why on standard error
  // and ends with status 2 (the server then fails that job alone and starts another worker),
  // without answering. A request cut short by the end of input ends it quietly, unanswered.
  const faults = [
    { name: "a line that is not JSON", input: "{not json\n", status: 2, log: "[tolvek worker] unreadable job: Expected property name or '}' in JSON at position 1\n" },
    { name: "a line that is JSON but not an object", input: "[1,2]\n", status: 2, log: "[tolvek worker] unreadable job: a line that is not a JSON object\n" },
    { name: "a job without a kind", input: '{"id":1,"job":{}}\n', status: 2, log: "[tolvek worker] unreadable job: the job kind undefined is not one of page, navigation, styles, api, action, clientBundle, clientUpdate, clientRuntime, tailwind\n" },
    { name: "an unknown kind", input: '{"id":1,"kind":"script","job":{}}\n', status: 2, log: '[tolvek worker] unreadable job: the job kind "script" is not one of page, navigation, styles, api, action, clientBundle, clientUpdate, clientRuntime, tailwind\n' },
    { name: "a kind inherited by every object", input: '{"id":1,"kind":"toString","job":{}}\n', status: 2, log: '[tolvek worker] unreadable job: the job kind "toString" is not one of page, navigation, styles, api, action, clientBundle, clientUpdate, clientRuntime, tailwind\n' },
    { name: "fields that are not an object", input: '{"id":1,"kind":"api","job":["root"]}\n', status: 2, log: '[tolvek worker] unreadable job: a job whose "job" is not a JSON object\n' },
    { name: "a negative byte count", input: '{"id":1,"kind":"api","job":{},"requestBytes":-1}\n', status: 2, log: '[tolvek worker] unreadable job: "requestBytes" is -1, not a byte count up to 1073741824\n' },
    { name: "a byte count that is not whole", input: '{"id":1,"kind":"api","job":{},"requestBytes":1.5}\n', status: 2, log: '[tolvek worker] unreadable job: "requestBytes" is 1.5, not a byte count up to 1073741824\n' },
    { name: "a byte count given as text", input: '{"id":1,"kind":"api","job":{},"requestBytes":"5"}\n', status: 2, log: '[tolvek worker] unreadable job: "requestBytes" is "5", not a byte count up to 1073741824\n' },
    { name: "an oversized request", input: '{"id":1,"kind":"api","job":{},"requestBytes":1073741825}\n', status: 2, log: '[tolvek worker] unreadable job: "requestBytes" is 1073741825, not a byte count up to 1073741824\n' },
    { name: "a request cut short", input: '{"id":1,"kind":"api","job":{},"requestBytes":10}\nabc', status: 0, log: "" },
  ];
  for (const fault of faults) {
    test(`${fault.name} ends the worker without an answer`, async () => {
      const child = spawn(process.execPath, [path.join(runtimeDir, "worker.mjs")], { stdio: ["pipe", "pipe", "pipe"] });
      let out = "";
      let err = "";
      child.stdout.on("data", (chunk) => (out += chunk));
      child.stderr.on("data", (chunk) => (err += chunk));
      const status = new Promise((resolve) => child.on("exit", resolve));
      child.stdin.end(fault.input);
      assert.deepEqual({ status: await status, out, err }, { status: fault.status, out: "", err: fault.log });
    });
  }
});

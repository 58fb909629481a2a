import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { appsRemovedAfterTests, callRoute, renderPage, runtimeDir } from "../test-fixtures/harness.mjs";

const recordLoads = fileURLToPath(new URL("../test-fixtures/record-loads.mjs", import.meta.url));
const createApp = appsRemovedAfterTests();

// Starts worker.mjs as the server does (node, the script, jobs on standard input) with `env`,
// recording the modules it loads. Returns `{ run(script, args), stop() }`: `run` sends one job
// and resolves to its parsed record; `stop` closes standard input and resolves to the loaded
// modules once the worker has exited.
function startWorker(env, loadsFile) {
  const child = spawn(process.execPath, ["--import", recordLoads, path.join(runtimeDir, "worker.mjs")], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, ...env, TOLVEK_TEST_LOADS_FILE: loadsFile },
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
    run(script, args) {
      return new Promise((resolve) => {
        waiting = resolve;
        child.stdin.write(`${JSON.stringify({ id: ++id, script: path.join(runtimeDir, script), args, env: {}, jobEnv: {} })}\n`);
      });
    },
    stop() {
      return new Promise((resolve) => {
        child.on("exit", () => resolve(JSON.parse(readFileSync(loadsFile, "utf8"))));
        child.stdin.end();
      });
    },
  };
}

// What only a build needs: the runtime's build modules and the build tools themselves.
const BUILD_CODE = /\/runtime\/(esbuild-driver|css-modules|client-bundle|refresh-transform)\.mjs$|\/node_modules\/(esbuild|@babel\/[^/]+|react-refresh)\//;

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
      const app = createApp({
        "app/layout.tsx": "export default function Layout({ children }) { return <main>{children}</main>; }\n",
        "app/page.tsx": 'import styles from "./page.module.css";\nexport default function Page({ data }) { return <p className={styles.note}>{data.word}</p>; }\n',
        "app/page.module.css": ".note { color: teal; }\n",
        "app/server.ts": 'export function load() { return { word: "loaded" }; }\n',
        "app/api/hello/route.ts": 'export function GET() { return { hello: "world" }; }\n',
      });
      const env = { NODE_ENV: "production" };
      const pageArgs = [app.root, app.appDir, app.file("app/page.tsx"), "/", "{}"];
      const routeArgs = [app.root, app.file("app/api/hello/route.ts"), "GET", "/api/hello", "{}"];
      // The build cache is filled as the first requests after a build fill it.
      assert.equal((await renderPage(app, "app/page.tsx", "/", {}, { env })).record.ok, true);
      assert.equal((await callRoute(app, "app/api/hello/route.ts", "GET", "/api/hello", {}, { env })).record.ok, true);
      if (row.edit !== null) app.write(...row.edit);

      const worker = startWorker(env, app.file("loads.json"));
      const page = await worker.run("ssr-renderer.mjs", pageArgs);
      const route = await worker.run("api-renderer.mjs", routeArgs);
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
});

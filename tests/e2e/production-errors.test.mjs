// What a visitor sees when a request fails: in production a generic text with an error id, the
// whole error in the server's log under that id; in development, or in production with
// TOLVEK_EXPOSE_ERRORS=1, the error itself.
import assert from "node:assert/strict";
import { test } from "node:test";
import { makeProject, repoRoot, tolvek } from "./helpers.mjs";
import { startServer } from "./server-helpers.mjs";

// Each failure's message is unique, so its absence from an answer and its presence in the log
// can be checked one by one.
const failures = [
  {
    road: "a page that throws",
    path: "/throws",
    message: "render failure 4711",
    files: { "app/throws/page.tsx": 'export default function Page() { throw new Error("render failure 4711"); }\n' },
  },
  {
    road: "a module that fails at import",
    path: "/imports",
    message: "import failure 4712",
    files: {
      "app/imports/page.tsx": 'import { label } from "../../lib/explodes";\nexport default function Page() { return <p>{label}</p>; }\n',
      "lib/explodes.ts": 'throw new Error("import failure 4712");\nexport const label = "never";\n',
    },
  },
  {
    road: "a load() that throws",
    path: "/loads",
    message: "load failure 4713",
    files: {
      "app/loads/page.tsx": "export default function Page() { return <p>loaded</p>; }\n",
      "app/loads/server.ts": 'export async function load() { throw new Error("load failure 4713"); }\n',
    },
  },
  {
    road: "an API route that throws",
    path: "/api/fails",
    message: "api failure 4714",
    files: { "app/api/fails/route.ts": 'export function GET() { throw new Error("api failure 4714"); }\n' },
  },
  {
    // V8's heap report names the worker's memory layout; the worker's heap is capped below.
    road: "a worker that runs out of memory",
    path: "/api/hog",
    message: "JavaScript heap out of memory",
    files: { "app/api/hog/route.ts": "export function GET() { const kept = []; for (;;) kept.push(new Array(1e5).fill(7)); }\n" },
  },
  {
    road: "an action that throws",
    path: "/__tolvek/action?path=/acts&name=fail",
    method: "POST",
    message: "action failure 4715",
    files: {
      "app/acts/page.tsx": "export default function Page() { return <p>acts</p>; }\n",
      "app/acts/action.ts": 'export async function fail() { throw new Error("action failure 4715"); }\n',
    },
  },
];

async function request(server, failure) {
  const response = await fetch(server.url + failure.path, {
    method: failure.method ?? "GET",
    headers: failure.method === "POST" ? { "content-type": "application/json" } : {},
    body: failure.method === "POST" ? "{}" : undefined,
  });
  return { status: response.status, type: response.headers.get("content-type"), body: await response.text() };
}

// The answer that wraps the hidden text: the error page for pages and API routes, the script
// error answer for actions.
function hiddenAnswer(failure, id) {
  const text = `Internal Server Error (id ${id})`;
  return failure.method === "POST"
    ? { status: 500, type: "text/plain; charset=utf-8", body: `console.error(${JSON.stringify(text)});` }
    : {
        status: 500,
        type: "text/html; charset=utf-8",
        body: `<!doctype html><html><body><main><h1>Tolvek Error</h1><pre>${text}</pre></main></body></html>`,
      };
}

test("production answers failures with an error id and logs the whole error under it", { timeout: 120000 }, async (t) => {
  const project = makeProject(Object.assign({}, ...failures.map((failure) => failure.files)), { inRepo: true });
  t.after(project.cleanup);
  const build = tolvek(["build", "--root", project.root], { cwd: repoRoot });
  assert.equal(build.status, 0, build.stderr);

  const memory = { TOLVEK_WORKER_MEMORY_MB: "128" };
  const hidden = await startServer(project.root, { command: "start", env: memory });
  const exposed = await startServer(project.root, { command: "start", env: { ...memory, TOLVEK_EXPOSE_ERRORS: "1" } });
  const dev = await startServer(project.root, { command: "dev", env: memory });
  t.after(() => Promise.all([hidden.stop(), exposed.stop(), dev.stop()]));

  for (const failure of failures) {
    await t.test(failure.road, async () => {
      const answer = await request(hidden, failure);
      const id = /Internal Server Error \(id ([0-9a-f]{8})\)/.exec(answer.body)?.[1];
      assert.ok(id, answer.body);
      assert.deepEqual(answer, hiddenAnswer(failure, id));
      for (const secret of [failure.message, project.root, "    at "]) assert.ok(!answer.body.includes(secret), secret);

      // One record at error level holds the id and the whole error; it reaches this process
      // through a pipe, a moment after the answer.
      for (let waited = 0; !hidden.logs().includes(`id=${id}`) && waited < 5000; waited += 50) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      const records = hidden.logs().split(/\n(?=\d{4}-)/).filter((record) => record.includes(`id=${id}`));
      assert.equal(records.length, 1, hidden.logs());
      assert.match(records[0], / error tolvek_dev_server: request failed method=(GET|POST) path=\S+ status=500 id=[0-9a-f]{8} error=/);
      assert.ok(records[0].includes(failure.message), records[0]);

      // The switch and development give the error itself, in the same kind of answer.
      for (const [mode, server] of [["TOLVEK_EXPOSE_ERRORS=1", exposed], ["development", dev]]) {
        const shown = await request(server, failure);
        assert.equal(shown.status, 500, mode);
        assert.equal(shown.type, answer.type, mode);
        assert.ok(shown.body.includes(failure.message), `${mode}: ${shown.body}`);
        assert.ok(!shown.body.includes("Internal Server Error (id "), mode);
      }
    });
  }
});

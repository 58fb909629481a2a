import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { callRoute, createApp } from "../test-fixtures/harness.mjs";

const ROUTE = "app/api/items/[id]/route.ts";

describe("api-renderer", () => {
  let app;
  before(() => {
    app = createApp({
      [ROUTE]: `import { describe } from "../../../../lib/describe";
export async function GET(request: Request, { params }: { params: Record<string, string> }) {
  return { method: request.method, url: request.url, params, described: describe(params.id) };
}
export function POST() {
  const headers = new Headers({ "content-type": "text/plain", "x-kind": "made" });
  headers.append("set-cookie", "a=1");
  headers.append("set-cookie", "b=2");
  return new Response("created", { status: 201, headers });
}
export function DELETE() {
  throw new Error("cannot delete");
}
export function PATCH() {}
export const PUT = "not a function";
`,
      "lib/describe.ts": "export const describe = (id: string): string => `item ${id}`;\n",
    });
  });
  after(() => app.remove());

  // Each row: the method, then the whole record the renderer must print.
  const answers = [
    {
      method: "GET",
      why: "a plain value is sent as JSON; the handler gets a Request for the path and the params",
      record: {
        ok: true,
        status: 200,
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ method: "GET", url: "http://localhost/api/items/7", params: { id: "7" }, described: "item 7" }),
      },
    },
    {
      method: "POST",
      why: "a Response keeps its status, headers and body; each set-cookie value stays separate",
      record: { ok: true, status: 201, headers: { "content-type": "text/plain", "x-kind": "made" }, body: "created", setCookies: ["a=1", "b=2"] },
    },
    {
      method: "PUT",
      why: "a method without an exported function answers 405 listing the exported methods",
      record: { ok: true, status: 405, headers: { allow: "GET, POST, PATCH, DELETE" }, body: "" },
    },
    {
      method: "HEAD",
      why: "HEAD without its own export runs GET (the server drops the body), with the Request's method HEAD",
      record: {
        ok: true,
        status: 200,
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ method: "HEAD", url: "http://localhost/api/items/7", params: { id: "7" }, described: "item 7" }),
      },
    },
    {
      method: "OPTIONS",
      why: "OPTIONS without its own export lists what the route answers, HEAD beside GET",
      record: { ok: true, status: 204, headers: { allow: "GET, HEAD, POST, PATCH, DELETE, OPTIONS" }, body: "" },
    },
  ];
  for (const row of answers) {
    test(`${row.method}: ${row.why}`, async () => {
      const { status, record, stderr } = await callRoute(app, ROUTE, row.method, "/api/items/7", { id: "7" });
      assert.equal(status, 0, stderr);
      assert.deepEqual(record, row.record);
    });
  }

  test("a module's own HEAD and OPTIONS answer; TOLVEK_API_IMPLICIT_METHODS=0 gives 405 for missing ones", async () => {
    const own = createApp({
      "app/api/own/route.ts": `export const HEAD = () => new Response(null, { status: 299 });
export const OPTIONS = () => new Response(null, { status: 200, headers: { allow: "HEAD" } });
`,
      "app/api/get/route.ts": "export const GET = () => ({ ok: true });\n",
    });
    try {
      const rows = [
        ["app/api/own/route.ts", "HEAD", {}, { ok: true, status: 299, headers: {}, body: "" }],
        ["app/api/own/route.ts", "OPTIONS", {}, { ok: true, status: 200, headers: { allow: "HEAD" }, body: "" }],
        ["app/api/get/route.ts", "HEAD", { TOLVEK_API_IMPLICIT_METHODS: "0" }, { ok: true, status: 405, headers: { allow: "GET" }, body: "" }],
        ["app/api/get/route.ts", "OPTIONS", { TOLVEK_API_IMPLICIT_METHODS: "0" }, { ok: true, status: 405, headers: { allow: "GET" }, body: "" }],
      ];
      for (const [file, method, env, expected] of rows) {
        const { record, stderr } = await callRoute(own, file, method, "/x", {}, { env });
        assert.deepEqual(record, expected, `${method} ${file} ${stderr}`);
      }
    } finally {
      own.remove();
    }
  });

  test("a request path that looks like a URL of another host stays a path of this origin", async () => {
    const { record } = await callRoute(app, ROUTE, "GET", "//other.example/items", { id: "x" });
    assert.equal(JSON.parse(record.body).url, "http://localhost//other.example/items");
  });

  test("a handler that throws reports its message and a stack into the route's source", async () => {
    const { status, record } = await callRoute(app, ROUTE, "DELETE", "/api/items/7", { id: "7" });
    assert.equal(status, 1);
    assert.equal(record.ok, false);
    assert.equal(record.code, "TOL1200");
    assert.equal(record.message, "cannot delete");
    assert.ok(record.stack.includes(`${path.join(app.root, ROUTE)}:12:9`), record.stack);
  });

  test("a handler that returns nothing is a failure that says what to return", async () => {
    const { status, record } = await callRoute(app, ROUTE, "PATCH", "/api/items/7", { id: "7" });
    assert.equal(status, 1);
    assert.deepEqual(record, {
      ok: false,
      code: "TOL1200",
      message: `The PATCH handler of ${ROUTE} returned nothing; return a Response or a value that can be sent as JSON.`,
      stack: null,
    });
  });
});

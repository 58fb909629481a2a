import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { callAction, createApp, workspaceNodeModules } from "../test-fixtures/harness.mjs";

const ACTION = "app/guestbook/action.ts";

describe("action-renderer", () => {
  let app;
  before(() => {
    app = createApp({
      [ACTION]: `import { noRefresh, redirect } from "tolvek/server";
import { shout } from "../../lib/shout";
export async function echo(body: unknown, context: { path: string }) {
  return { body, path: context.path, cwd: process.cwd() };
}
export function sign() {
  return redirect("/guestbook");
}
export function nothing() {}
export function cookie() {
  const headers = new Headers({ "content-type": "text/plain" });
  headers.append("set-cookie", "a=1");
  headers.append("set-cookie", "b=2");
  return new Response(shout("made"), { status: 201, headers });
}
export function fails() {
  throw new Error("cannot sign");
}
export function callback() {
  return () => 1;
}
export const notAFunction = 1;
export const quiet = () => noRefresh({ saved: true });
export const quietResponse = () => noRefresh(new Response("kept", { status: 202 }));
`,
      "lib/shout.ts": "export const shout = (text: string): string => text.toUpperCase();\n",
    });
  });
  after(() => app.remove());

  const echoed = (body, path = "/guestbook") => ({
    ok: true,
    status: 200,
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ body, path, cwd: app.root }),
  });
  // Each row: the action, the body text, then the whole record the renderer must print.
  const rows = [
    { why: "a JSON body is parsed; the action runs in the project root", name: "echo", body: '{"message":"hi"}', record: () => echoed({ message: "hi" }) },
    { why: "a form body becomes its fields, a repeated field an array", name: "echo", body: "message=hi+there&tag=a&tag=b%26c", record: () => echoed({ message: "hi there", tag: ["a", "b&c"] }) },
    { why: "an empty body is an empty object", name: "echo", body: "", record: () => echoed({}) },
    { why: "other text is passed as it is", name: "echo", body: "just words", record: () => echoed("just words") },
    { why: "a redirect helper answers 303 with the location", name: "sign", body: "{}", record: () => ({ ok: true, status: 303, headers: { location: "/guestbook" }, body: "" }) },
    { why: "nothing returned is an empty 200", name: "nothing", body: "{}", record: () => ({ ok: true, status: 200, headers: {}, body: "" }) },
    { why: "noRefresh(value) answers as the value, marked", name: "quiet", body: "{}", record: () => ({ ok: true, status: 200, headers: { "content-type": "application/json", "x-tolvek-no-refresh": "1" }, body: '{"saved":true}' }) },
    { why: "noRefresh(Response) keeps the Response, marked", name: "quietResponse", body: "{}", record: () => ({ ok: true, status: 202, headers: { "content-type": "text/plain;charset=UTF-8", "x-tolvek-no-refresh": "1" }, body: "kept" }) },
    { why: "a Response keeps status, headers and body", name: "cookie", body: "{}", record: () => ({ ok: true, status: 201, headers: { "content-type": "text/plain" }, body: "MADE", setCookies: ["a=1", "b=2"] }) },
  ];
  for (const row of rows) {
    test(`${row.name}: ${row.why}`, async () => {
      const { status, record, stderr } = await callAction(app, ACTION, row.name, row.body, "/guestbook");
      assert.equal(status, 0, stderr);
      assert.deepEqual(record, row.record());
    });
  }

  test("a missing export is TOL1503 naming the functions that exist", async () => {
    for (const name of ["missing", "notAFunction"]) {
      const { record } = await callAction(app, ACTION, name);
      assert.equal(record.ok, false);
      assert.equal(record.code, "TOL1503");
      assert.equal(
        record.message,
        `app/guestbook/action.ts has no exported action named "${name}" (its functions are callback, cookie, echo, fails, nothing, quiet, quietResponse, sign); ` +
          `export \`async function ${name}(body) { ... }\` or call one of those.`,
      );
    }
  });

  test("a throw is TOL1500 with the message and a stack in the original file", async () => {
    const { record } = await callAction(app, ACTION, "fails");
    assert.equal(record.ok, false);
    assert.equal(record.code, "TOL1500");
    assert.equal(record.message, "cannot sign");
    assert.match(record.stack, /app\/guestbook\/action\.ts:17:\d+/);
  });

  test("a value JSON cannot carry is a failure that says what to return", async () => {
    const { record } = await callAction(app, ACTION, "callback");
    assert.equal(record.ok, false);
    assert.equal(record.code, "TOL1500");
    assert.equal(record.message, "The action callback of app/guestbook/action.ts returned a function; return a Response, a value that can be sent as JSON, or nothing.");
  });
});

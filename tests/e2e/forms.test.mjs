// Actions and API routes as a browser or a proxy reaches them through the running binary:
// forwarding headers from trusted and untrusted peers, allowed origins, form posts without
// JavaScript, and HEAD/OPTIONS of API routes.
import assert from "node:assert/strict";
import { request as httpRequest } from "node:http";
import { networkInterfaces } from "node:os";
import { after, before, describe, test } from "node:test";
import { makeProject } from "./helpers.mjs";
import { startServer } from "./server-helpers.mjs";

const FILES = {
  "app/api/echo/route.ts": "export const GET = (request: Request) => ({ url: request.url });\n",
  "app/notes/page.tsx": "export default function Notes() { return <h1>Notes</h1>; }\n",
  "app/notes/action.ts": `import { redirect } from "tolvek/server";
export const create = (form: { title?: string }) => ({ created: form.title });
export const away = () => redirect("/elsewhere");
export const refuse = () => Response.json({ error: "A title is required." }, { status: 400 });
`,
};

/// The answer to one request: status, headers (names lower case) and body text.
function send(url, { method = "GET", path, headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const request = httpRequest(`${url}${path}`, { method, headers }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () =>
        resolve({ status: response.statusCode, headers: response.headers, text: Buffer.concat(chunks).toString("utf8") }),
      );
    });
    request.on("error", reject);
    request.end(body);
  });
}

/// An IPv4 address of this machine that is not loopback: a peer connecting from it is not
/// trusted unless listed. Null when the machine has none.
function outsideAddress() {
  for (const entries of Object.values(networkInterfaces())) {
    for (const entry of entries ?? []) {
      if (entry.family === "IPv4" && !entry.internal) return entry.address;
    }
  }
  return null;
}

const external = outsideAddress();

describe("forwarding headers, allowed origins, form posts", () => {
  let project;
  let plain;
  let trusting;
  before(async () => {
    project = makeProject(FILES, { inRepo: true });
    const env = { TOLVEK_ALLOWED_ORIGINS: "https://*.example.com" };
    plain = await startServer(project.root, { host: "0.0.0.0", env });
    trusting = external === null ? null : await startServer(project.root, { host: "0.0.0.0", env: { ...env, TOLVEK_TRUSTED_PROXIES: external } });
  });
  after(async () => {
    await plain.stop();
    await trusting?.stop();
    project.cleanup();
  });

  // Each row: who connects (loopback, an untrusted outside peer, the same peer listed as a
  // proxy), the forwarding headers, and the URL the API route must see ({own} is the Host).
  const urlRows = [
    { why: "loopback is a trusted proxy", peer: "loopback", headers: { "x-forwarded-proto": "https", "x-forwarded-host": "public.test" }, url: "https://public.test/api/echo?a=1" },
    { why: "the standard Forwarded header", peer: "loopback", headers: { forwarded: 'for=192.0.2.60;proto=https;host="shop.test:8443"' }, url: "https://shop.test:8443/api/echo?a=1" },
    { why: "garbage in Forwarded is ignored entirely", peer: "loopback", headers: { forwarded: "proto=https;host=shop.test, for" }, url: "http://{own}/api/echo?a=1" },
    { why: "no forwarding headers: the request's own view", peer: "loopback", headers: {}, url: "http://{own}/api/echo?a=1" },
    { why: "an untrusted peer cannot choose the URL", peer: "outside", headers: { "x-forwarded-proto": "https", "x-forwarded-host": "evil.test", forwarded: "proto=https;host=evil.test" }, url: "http://{own}/api/echo?a=1" },
    { why: "a listed proxy is trusted", peer: "listed", headers: { "x-forwarded-proto": "https", "x-forwarded-host": "public.test" }, url: "https://public.test/api/echo?a=1" },
  ];
  for (const row of urlRows) {
    test(`request.url: ${row.why}`, { skip: row.peer !== "loopback" && external === null ? "no address outside loopback" : false }, async () => {
      const server = row.peer === "listed" ? trusting : plain;
      const base = row.peer === "loopback" ? `http://127.0.0.1:${server.port}` : `http://${external}:${server.port}`;
      const answer = await send(base, { path: "/api/echo?a=1", headers: row.headers });
      assert.equal(answer.status, 200, answer.text);
      assert.deepEqual(JSON.parse(answer.text), { url: row.url.replace("{own}", new URL(base).host) });
    });
  }

  // Each row: who connects, Origin and forwarding headers of an action call, and its status.
  const originRows = [
    { why: "the origin a trusted proxy names", peer: "loopback", headers: { origin: "https://public.test", "x-forwarded-proto": "https", "x-forwarded-host": "public.test" }, status: 200 },
    { why: "the proxy's scheme counts: http is another origin", peer: "loopback", headers: { origin: "http://public.test", "x-forwarded-proto": "https", "x-forwarded-host": "public.test" }, status: 403 },
    { why: "an untrusted peer cannot vouch for its own Origin", peer: "outside", headers: { origin: "https://public.test", "x-forwarded-proto": "https", "x-forwarded-host": "public.test" }, status: 403 },
    { why: "a listed proxy vouches", peer: "listed", headers: { origin: "https://public.test", "x-forwarded-proto": "https", "x-forwarded-host": "public.test" }, status: 200 },
    { why: "an allowed origin by wildcard, from anyone", peer: "outside", headers: { origin: "https://eu.example.com" }, status: 200 },
    { why: "the wildcard is one label only", peer: "loopback", headers: { origin: "https://a.eu.example.com" }, status: 403 },
  ];
  for (const row of originRows) {
    test(`action Origin: ${row.why}`, { skip: row.peer !== "loopback" && external === null ? "no address outside loopback" : false }, async () => {
      const server = row.peer === "listed" ? trusting : plain;
      const base = row.peer === "loopback" ? `http://127.0.0.1:${server.port}` : `http://${external}:${server.port}`;
      const answer = await send(base, {
        method: "POST",
        path: "/__tolvek/action?path=/notes&name=create",
        headers: { "content-type": "application/json", ...row.headers },
        body: '{"title":"t"}',
      });
      assert.equal(answer.status, row.status, answer.text);
      if (row.status === 403) assert.equal(answer.text, "Cross-origin action request blocked");
    });
  }

  // Each row: the action, whether the address carries form=1, and the status, location and body.
  const formRows = [
    { why: "a form post gets 303 back to the page", name: "create", form: true, status: 303, location: "/notes", text: "" },
    { why: "the action's own redirect is kept", name: "away", form: true, status: 303, location: "/elsewhere", text: "" },
    { why: "a refusal is kept as it is", name: "refuse", form: true, status: 400, location: undefined, text: '{"error":"A title is required."}' },
    { why: "without form=1 the answer is the action's", name: "create", form: false, status: 200, location: undefined, text: '{"created":"t"}' },
  ];
  for (const row of formRows) {
    test(`form post: ${row.why}`, async () => {
      const answer = await send(plain.url.replace("0.0.0.0", "127.0.0.1"), {
        method: "POST",
        path: `/__tolvek/action?path=/notes&name=${row.name}${row.form ? "&form=1" : ""}`,
        headers: { "content-type": "application/x-www-form-urlencoded", origin: `http://127.0.0.1:${plain.port}` },
        body: "title=t",
      });
      assert.deepEqual([answer.status, answer.headers.location, answer.text], [row.status, row.location, row.text]);
    });
  }

  test("API routes answer HEAD from GET and OPTIONS with the methods they answer", async () => {
    const base = `http://127.0.0.1:${plain.port}`;
    const head = await send(base, { method: "HEAD", path: "/api/echo" });
    assert.deepEqual([head.status, head.headers["content-type"], head.text], [200, "application/json", ""]);
    const options = await send(base, { method: "OPTIONS", path: "/api/echo" });
    assert.deepEqual([options.status, options.headers.allow, options.text], [204, "GET, HEAD, OPTIONS", ""]);
  });
});

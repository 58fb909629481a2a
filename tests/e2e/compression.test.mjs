// Compressed and revalidated answers of a production build: the build's Brotli and gzip copies
// of client files, pages and API answers compressed on the fly, validators and ranges on public
// files, and TOLVEK_COMPRESSION=0 giving identity answers without `vary`.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { join } from "node:path";
import { test } from "node:test";
import { brotliDecompressSync, gunzipSync } from "node:zlib";
import { makeProject, repoRoot, tolvek } from "./helpers.mjs";
import { startServer } from "./server-helpers.mjs";

const items = Array.from({ length: 200 }, (_, i) => `item number ${i}`);
const files = {
  "app/layout.tsx": "export default function Layout({ children }) { return <html><body>{children}</body></html>; }\n",
  "app/page.tsx": `const items = ${JSON.stringify(items)};\nexport default function Home() { return <ul>{items.map((item) => <li key={item}>{item}</li>)}</ul>; }\n`,
  "app/streamed/page.tsx": `const items = ${JSON.stringify(items)};\nexport default function Streamed() { return <ol>{items.map((item) => <li key={item}>{item}</li>)}</ol>; }\n`,
  "app/small/page.tsx": "export default function Small() { return <p>small</p>; }\n",
  "app/api/list/route.ts": `export function GET() { return Response.json(${JSON.stringify(items)}); }\n`,
  "app/api/varies/route.ts": `export function GET() { return Response.json(${JSON.stringify(items)}, { headers: { vary: "Origin" } }); }\n`,
  "app/api/raw/route.ts": `export function GET() { return Response.json(${JSON.stringify(items)}, { headers: { "cache-control": "no-transform" } }); }\n`,
  "public/clip.bin": "0123456789",
};

// One GET with exactly the headers given (Node's fetch would add and undo its own coding).
function get(server, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest(server.url + path, { headers }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on("error", reject);
    req.end();
  });
}

function decode(answer) {
  const coding = answer.headers["content-encoding"];
  if (coding === "br") return brotliDecompressSync(answer.body).toString();
  if (coding === "gzip") return gunzipSync(answer.body).toString();
  return answer.body.toString();
}

test("a production build is served compressed and revalidated", { timeout: 120000 }, async (t) => {
  const project = makeProject(files, { inRepo: true });
  t.after(project.cleanup);
  const build = tolvek(["build", "--root", project.root], { cwd: repoRoot });
  assert.equal(build.status, 0, build.stderr);

  const clientDir = join(project.root, ".tolvek/client");
  const names = readdirSync(clientDir);
  const originals = names.filter((name) => !name.endsWith(".br") && !name.endsWith(".gz"));
  assert.deepEqual(names.sort(), originals.flatMap((name) => [name, `${name}.br`, `${name}.gz`]).sort());
  for (const name of originals) {
    const bytes = readFileSync(join(clientDir, name));
    assert.deepEqual(brotliDecompressSync(readFileSync(join(clientDir, `${name}.br`))), bytes, name);
    assert.deepEqual(gunzipSync(readFileSync(join(clientDir, `${name}.gz`))), bytes, name);
  }
  const manifest = readFileSync(join(clientDir, "manifest.json"), "utf8");
  assert.ok(!/\.(br|gz)"/.test(manifest), manifest);

  const server = await startServer(project.root, { command: "start" });
  const plain = await startServer(project.root, { command: "start", env: { TOLVEK_COMPRESSION: "0" } });
  t.after(() => Promise.all([server.stop(), plain.stop()]));
  const bundle = originals.find((name) => name.endsWith(".js"));
  const bundleBytes = readFileSync(join(clientDir, bundle), "utf8");

  await t.test("answers are coded as Accept-Encoding asks", async () => {
    const identityPage = decode(await get(server, "/"));
    const rows = [
      // [why, path, accept, expected coding, whole identity text]
      ["a client file, Brotli preferred", `/__tolvek/client/${bundle}`, "gzip, deflate, br", "br", bundleBytes],
      ["a client file, gzip by q", `/__tolvek/client/${bundle}`, "br;q=0.1, gzip", "gzip", bundleBytes],
      ["a page", "/", "gzip, br", "br", identityPage],
      ["the same page again, from the page cache", "/", "gzip, br", "br", identityPage],
      ["a page, gzip only", "/", "gzip", "gzip", identityPage],
      ["a page, identity refused", "/", "identity;q=0, gzip;q=0.5", "gzip", identityPage],
      ["JSON from an API route", "/api/list", "br", "br", JSON.stringify(items)],
    ];
    for (const [why, path, accept, coding, text] of rows) {
      const answer = await get(server, path, { "accept-encoding": accept });
      assert.equal(answer.status, 200, why);
      assert.equal(answer.headers["content-encoding"], coding, why);
      assert.equal(answer.headers.vary, "accept-encoding", why);
      assert.equal(Number(answer.headers["content-length"]), answer.body.length, why);
      assert.equal(decode(answer), text, why);
    }
    assert.ok(identityPage.includes("item number 199"), identityPage);

    // A route's own Vary is kept, with accept-encoding added.
    const varies = await get(server, "/api/varies", { "accept-encoding": "gzip" });
    assert.equal(varies.headers.vary, "Origin, accept-encoding");
    assert.equal(decode(varies), JSON.stringify(items));

    // Too small to be worth it, an error answer, or marked no-transform: sent as they are.
    for (const path of ["/small", "/missing", "/api/raw"]) {
      const answer = await get(server, path, { "accept-encoding": "gzip, br" });
      assert.equal(answer.headers["content-encoding"], undefined, path);
    }
  });

  await t.test("a page sent as it renders is compressed piece by piece, and kept for the next request", async () => {
    const rows = [
      ["br", "gzip, deflate, br"],
      ["gzip", "gzip"],
    ];
    for (const [coding, accept] of rows) {
      const path = `/streamed?coding=${coding}`;  // a target of its own: rendered, not cached
      const first = await get(server, path, { "accept-encoding": accept });
      assert.equal(first.headers["transfer-encoding"], "chunked", coding);
      assert.equal(first.headers["content-encoding"], coding);
      assert.equal(first.headers.vary, "accept-encoding", coding);
      const text = decode(first);
      assert.ok(text.includes("item number 199") && text.endsWith("</body></html>"), text.slice(-200));
      const again = await get(server, path, { "accept-encoding": accept });
      assert.equal(again.headers["content-encoding"], coding);
      assert.equal(decode(again), text, coding);
    }
  });

  await t.test("TOLVEK_COMPRESSION=0 sends identity answers without vary", async () => {
    for (const path of ["/", "/api/list", `/__tolvek/client/${bundle}`]) {
      const answer = await get(plain, path, { "accept-encoding": "gzip, br" });
      assert.equal(answer.status, 200, path);
      assert.equal(answer.headers["content-encoding"], undefined, path);
      assert.equal(answer.headers.vary, undefined, path);
    }
    assert.equal((await get(plain, `/__tolvek/client/${bundle}`)).body.toString(), bundleBytes);
  });

  await t.test("public files revalidate and send ranges", async () => {
    const first = await get(server, "/clip.bin");
    assert.equal(first.headers["accept-ranges"], "bytes");
    const etag = first.headers.etag;
    const rows = [
      [{ "if-none-match": etag }, 304, undefined, ""],
      [{ "if-none-match": `"other", W/${etag}` }, 304, undefined, ""],
      [{ "if-modified-since": first.headers["last-modified"] }, 304, undefined, ""],
      [{ range: "bytes=3-5" }, 206, "bytes 3-5/10", "345"],
      [{ range: "bytes=10-" }, 416, "bytes */10", ""],
      [{ range: "bytes=0-1,4-5" }, 200, undefined, "0123456789"],
    ];
    for (const [headers, status, contentRange, body] of rows) {
      const answer = await get(server, "/clip.bin", headers);
      assert.equal(answer.status, status, JSON.stringify(headers));
      assert.equal(answer.headers["content-range"], contentRange, JSON.stringify(headers));
      assert.equal(answer.body.toString(), body, JSON.stringify(headers));
    }
  });
});

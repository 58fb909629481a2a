// Multipart uploads to actions through the running binary: what reaches the action, what bad
// bodies get, and that no temporary file outlives its request.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, statSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { makeProject } from "./helpers.mjs";
import { startServer } from "./server-helpers.mjs";

const FILES = {
  "app/upload/page.tsx": "export default function Upload() { return <h1>Upload</h1>; }\n",
  "app/upload/action.ts": `export const multipart = ["upload", "boom"];
export const upload = async (form: any) => ({
  title: form.title,
  tags: form.tag,
  isFile: form.file instanceof File,
  name: form.file.name,
  type: form.file.type,
  size: form.file.size,
  start: (await form.file.text()).slice(0, 12),
});
export const boom = () => { throw new Error("upload refused by the action"); };
export const plain = (form: any) => ({ got: typeof form });
`,
};

const BOUNDARY = "----tolvekTestBoundary7";
const LIMIT = 2 * 1024 * 1024;

/// A multipart body of `parts` ({ name, filename?, type?, data }), closed unless `close` is false.
function multipart(parts, { close = true } = {}) {
  const pieces = [];
  for (const part of parts) {
    const file = part.filename === undefined ? "" : `; filename="${part.filename}"`;
    const type = part.type === undefined ? "" : `\r\nContent-Type: ${part.type}`;
    pieces.push(Buffer.from(`--${BOUNDARY}\r\nContent-Disposition: form-data; name="${part.name}"${file}${type}\r\n\r\n`));
    pieces.push(Buffer.isBuffer(part.data) ? part.data : Buffer.from(part.data));
    pieces.push(Buffer.from("\r\n"));
  }
  if (close) pieces.push(Buffer.from(`--${BOUNDARY}--\r\n`));
  return Buffer.concat(pieces);
}

/// Posts `body` to the action `name`; `chunked` sends it without a Content-Length.
function post(url, name, body, { type = `multipart/form-data; boundary=${BOUNDARY}`, chunked = false } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { "content-type": type, origin: url };
    if (!chunked) headers["content-length"] = String(body.length);
    const request = httpRequest(`${url}/__tolvek/action?path=/upload&name=${name}`, { method: "POST", headers }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ status: response.statusCode, text: Buffer.concat(chunks).toString("utf8") }));
    });
    // A server that refuses early may close before the whole body is sent.
    request.on("error", (error) => (error.code === "EPIPE" || error.code === "ECONNRESET" ? null : reject(error)));
    if (chunked) {
      for (let at = 0; at < body.length; at += 65536) request.write(body.subarray(at, at + 65536));
      request.end();
    } else {
      request.end(body);
    }
  });
}

const file = (filename, data = "hello upload") => ({ name: "file", filename, type: "text/plain", data });
const big = Buffer.alloc(LIMIT + 1000, "x");

describe("multipart uploads to actions", () => {
  let project;
  let server;
  let tmp;
  // The upload folders the server made under its TMPDIR: every one must be empty between requests.
  const leftovers = () =>
    readdirSync(tmp)
      .filter((name) => name.startsWith("tolvek-uploads-"))
      .flatMap((name) => readdirSync(join(tmp, name)).map((entry) => join(name, entry)));
  before(async () => {
    project = makeProject(FILES, { inRepo: true });
    tmp = join(project.root, "tmp");
    mkdirSync(tmp);
    server = await startServer(project.root, { env: { TMPDIR: tmp, TOLVEK_ACTION_BODY_LIMIT: String(LIMIT) } });
  });
  after(async () => {
    await server.stop();
    project.cleanup();
  });

  test("a file and fields reach the action as a File and texts; nothing is left in the private folder", async () => {
    const data = Buffer.concat([Buffer.from("%PDF-binary\0\xff"), Buffer.alloc(600 * 1024, 7)]);
    const body = multipart([
      { name: "title", data: "Report" },
      { name: "tag", data: "a" },
      { name: "tag", data: "b" },
      { name: "file", filename: "report.pdf", type: "application/pdf", data },
    ]);
    const answer = await post(server.url, "upload", body);
    assert.equal(answer.status, 200, answer.text);
    assert.deepEqual(JSON.parse(answer.text), {
      title: "Report",
      tags: ["a", "b"],
      isFile: true,
      name: "report.pdf",
      type: "application/pdf",
      size: data.length,
      start: data.subarray(0, 12).toString("utf8"),
    });
    const folders = readdirSync(tmp).filter((name) => name.startsWith("tolvek-uploads-"));
    assert.equal(folders.length, 1);
    assert.equal(statSync(join(tmp, folders[0])).mode & 0o777, 0o700);
    assert.deepEqual(leftovers(), []);
  });

  // Each row: why it exists, the request, and the whole answer it must get.
  const faults = [
    { why: "a parent-directory file name", body: multipart([file("../x")]), status: 400, text: 'Malformed multipart body: the file name "../x" holds a path' },
    { why: "a file name with a folder", body: multipart([file("a/b")]), status: 400, text: 'Malformed multipart body: the file name "a/b" holds a path' },
    { why: "a Windows path as file name", body: multipart([file("C:\\x")]), status: 400, text: 'Malformed multipart body: the file name "C:\\x" holds a path' },
    { why: "a body cut before its closing boundary", body: multipart([file("a.txt")], { close: false }), status: 400, text: "Malformed multipart body: the body ends before its closing boundary" },
    { why: "a boundary followed by garbage", body: Buffer.from(`--${BOUNDARY}xx\r\n\r\n--${BOUNDARY}--\r\n`), status: 400, text: "Malformed multipart body: a boundary is not followed by a line break" },
    { why: "a part without a name", body: Buffer.from(`--${BOUNDARY}\r\nContent-Type: text/plain\r\n\r\nx\r\n--${BOUNDARY}--\r\n`), status: 400, text: "Malformed multipart body: a part has no form-data name" },
    { why: "more parts than the bound", body: multipart(Array.from({ length: 101 }, (_, i) => ({ name: `f${i}`, data: "1" }))), status: 400, text: "Malformed multipart body: more than 100 parts" },
    { why: "a declared length over the limit", body: multipart([file("big.txt", big)]), status: 413, text: "Action payload is too large" },
    { why: "a chunked body growing over the limit", body: multipart([file("big.txt", big)]), chunked: true, status: 413, text: "Action payload is too large" },
    { why: "an action that throws after its upload", name: "boom", body: multipart([file("a.txt")]), status: 500, text: null },
    { why: "an action that does not opt in keeps the 415", name: "plain", body: multipart([file("a.txt")]), status: 415, text: "Action payload must be JSON or URL-encoded form data" },
    { why: "a multipart type without a boundary keeps the 415", type: "multipart/form-data", body: multipart([file("a.txt")]), status: 415, text: "Action payload must be JSON or URL-encoded form data" },
  ];
  for (const row of faults) {
    test(`fault: ${row.why}`, async () => {
      const answer = await post(server.url, row.name ?? "upload", row.body, { chunked: row.chunked, type: row.type });
      assert.equal(answer.status, row.status, answer.text);
      if (row.text !== null) assert.equal(answer.text, row.text);
      assert.deepEqual(leftovers(), []);
    });
  }

  test("TOLVEK_ACTION_MULTIPART=1 opens every action to multipart bodies", async () => {
    const open = await startServer(project.root, { env: { TMPDIR: tmp, TOLVEK_ACTION_MULTIPART: "1" } });
    try {
      const answer = await post(open.url, "plain", multipart([{ name: "title", data: "x" }]));
      assert.equal(answer.status, 200, answer.text);
      assert.equal(answer.text, '{"got":"object"}');
    } finally {
      await open.stop();
    }
  });
});

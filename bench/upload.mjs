#!/usr/bin/env node
// A 10 MB file uploaded to an action: how much the server's resident memory grows while the body
// arrives (goal < 2 MB), read from /proc/<pid>/status (VmRSS sampled every 10 ms, VmHWM before and
// after). The body is sent in 64 KiB pieces with a short pause between them, as a network would,
// after one small upload has started the renderer and the upload folder.
// Usage: node bench/upload.mjs [tolvek-binary]
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { dirname, join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

if (process.argv[2]) process.env.TOLVEK_BIN = resolve(process.argv[2]);
const { repoRoot } = await import("../tests/e2e/helpers.mjs");
const { startServer } = await import("../tests/e2e/server-helpers.mjs");

const scratch = join(repoRoot, "tests/e2e/.work");
mkdirSync(scratch, { recursive: true });
const root = mkdtempSync(join(scratch, "bench-"));
const files = {
  "app/page.tsx": "export default function Page() { return <main>Upload</main>; }\n",
  "app/action.ts": `export const multipart = ["upload"];
export async function upload(form: { file: File }) {
  return { size: form.file.size };
}
`,
};
for (const [path, content] of Object.entries(files)) {
  mkdirSync(join(root, dirname(path)), { recursive: true });
  writeFileSync(join(root, path), content);
}

const BOUNDARY = "----tolvekBenchBoundary";
const FILE_SIZE = 10 * 1000 * 1000;

/// Kilobytes of the field `name` ("VmRSS", "VmHWM") of the process `pid`.
function memory(pid, name) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((entry) => entry.startsWith(`${name}:`));
  return Number(line.split(/\s+/)[1]);
}

/// Uploads a file of `size` bytes in 64 KiB pieces, `pause` ms apart; resolves with the answer.
function upload(url, size, pause) {
  const head = Buffer.from(
    `--${BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="data.bin"\r\nContent-Type: application/octet-stream\r\n\r\n`,
  );
  const tail = Buffer.from(`\r\n--${BOUNDARY}--\r\n`);
  const piece = Buffer.alloc(65536, 0x5a);
  return new Promise((resolvePromise, reject) => {
    const request = httpRequest(
      `${url}/__tolvek/action?path=/&name=upload`,
      {
        method: "POST",
        headers: { "content-type": `multipart/form-data; boundary=${BOUNDARY}`, "content-length": String(head.length + size + tail.length) },
      },
      (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => resolvePromise({ status: response.statusCode, text: Buffer.concat(chunks).toString("utf8") }));
      },
    );
    request.on("error", reject);
    (async () => {
      request.write(head);
      for (let sent = 0; sent < size; sent += piece.length) {
        const part = piece.subarray(0, Math.min(piece.length, size - sent));
        if (!request.write(part)) await new Promise((drained) => request.once("drain", drained));
        if (pause > 0) await sleep(pause);
      }
      request.end(tail);
    })().catch(reject);
  });
}

const server = await startServer(root);
try {
  const warm = await upload(server.url, 100 * 1024, 0);
  if (warm.status !== 200) throw new Error(`warm-up upload answered ${warm.status}: ${warm.text}`);
  await sleep(200);
  const before = memory(server.pid, "VmRSS");
  const hwmBefore = memory(server.pid, "VmHWM");
  let peak = before;
  const sampler = setInterval(() => {
    peak = Math.max(peak, memory(server.pid, "VmRSS"));
  }, 10);
  const start = process.hrtime.bigint();
  const answer = await upload(server.url, FILE_SIZE, 1);
  const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  clearInterval(sampler);
  peak = Math.max(peak, memory(server.pid, "VmRSS"));
  const hwmAfter = memory(server.pid, "VmHWM");
  if (answer.status !== 200 || JSON.parse(answer.text).size !== FILE_SIZE) {
    throw new Error(`upload answered ${answer.status}: ${answer.text}`);
  }
  const growth = (peak - before) / 1024;
  console.log(`upload:                    ${(FILE_SIZE / 1e6).toFixed(0)} MB in ${elapsed.toFixed(0)} ms`);
  console.log(`server VmRSS before:       ${(before / 1024).toFixed(1)} MiB, peak while arriving ${(peak / 1024).toFixed(1)} MiB`);
  console.log(`server VmHWM before/after: ${(hwmBefore / 1024).toFixed(1)} / ${(hwmAfter / 1024).toFixed(1)} MiB`);
  console.log(`RSS growth:                ${growth.toFixed(2)} MiB (goal < 2 MB)`);
} finally {
  await server.stop();
  rmSync(root, { recursive: true, force: true });
}

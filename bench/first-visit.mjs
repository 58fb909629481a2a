// First visit to the example app's home page in production: the JavaScript a browser downloads
// (compressed, as `tolvek start` sends it to a client accepting "br, gzip"), then what a second
// page (/about) adds with the first page's files cached. Measured for a build with shared chunks
// and for one with TOLVEK_SPLIT_CHUNKS=0 (one bundle per page) in the same run.
// Goal: first visit <= 80 KB of JavaScript.
// Usage: node bench/first-visit.mjs [tolvek-binary]
import http from "node:http";
import { join } from "node:path";
import { serverHelpers } from "./lib.mjs";

const { copyApp, removeApp, repoRoot, startServer, tolvek } = await serverHelpers();

// GET `path` with Accept-Encoding "br, gzip": the body as sent (still coded) and its text when
// it was sent as it is.
function get(base, path) {
  return new Promise((resolve, reject) => {
    http
      .get(base + path, { headers: { "accept-encoding": "br, gzip" } }, (response) => {
        const parts = [];
        response.on("data", (part) => parts.push(part));
        response.on("end", () => resolve({ bytes: Buffer.concat(parts), coding: response.headers["content-encoding"] }));
      })
      .on("error", reject);
  });
}

function getIdentity(base, path) {
  return new Promise((resolve, reject) => {
    http
      .get(base + path, (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (part) => (text += part));
        response.on("end", () => resolve(text));
      })
      .on("error", reject);
  });
}

// The scripts a document loads: its module script and its modulepreload links.
const documentScripts = (html) => [...html.matchAll(/<(?:script type="module" src|link rel="modulepreload" href)="([^"]+)"/g)].map((m) => m[1]);
// The modules a built file imports statically ("./name.js" beside it).
const staticImports = (text) => [...text.matchAll(/(?:from|import)\s*"\.\/([0-9a-f]{16}\.js)"/g)].map((m) => `/__tolvek/client/${m[1]}`);

// The JavaScript bytes (as sent) of visiting `path`, skipping what `cached` holds; adds to it.
async function visit(base, path, cached) {
  const html = await getIdentity(base, path);
  let bytes = 0;
  const queue = documentScripts(html);
  while (queue.length > 0) {
    const address = queue.shift();
    if (cached.has(address)) continue;
    cached.add(address);
    const sent = await get(base, address);
    bytes += sent.bytes.length;
    queue.push(...staticImports(await getIdentity(base, address)));
  }
  return bytes;
}

const results = {};
for (const [name, split] of [["shared chunks", "1"], ["TOLVEK_SPLIT_CHUNKS=0", "0"]]) {
  const app = copyApp(join(repoRoot, "examples/demo"));
  try {
    const env = { ...process.env, TOLVEK_SPLIT_CHUNKS: split };
    const built = tolvek(["build", "--root", app], { cwd: repoRoot, env });
    if (built.status !== 0) throw new Error(built.stderr);
    const server = await startServer(app, { command: "start", env: { TOLVEK_SPLIT_CHUNKS: split } });
    try {
      const cached = new Set();
      const first = await visit(server.url, "/", cached);
      const second = await visit(server.url, "/about", cached);
      results[name] = { first, second };
    } finally {
      await server.stop();
    }
  } finally {
    removeApp(app);
  }
}

const kb = (bytes) => (bytes / 1024).toFixed(1).padStart(7);
console.log("example app in production, JavaScript transferred (Accept-Encoding: br, gzip):");
for (const [name, { first, second }] of Object.entries(results)) {
  console.log(`  ${name.padEnd(22)} first visit to /: ${kb(first)} KB   then /about: ${kb(second)} KB`);
}
const shared = results["shared chunks"];
console.log(`  first visit with shared chunks: ${(shared.first / 1024).toFixed(1)} KB (goal <= 80 KB)`);

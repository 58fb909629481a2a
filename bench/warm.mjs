#!/usr/bin/env node
// Warm renderers against starting Node itself, every ratio measured in this one run:
// - development page without Tailwind, warm (goal <= 0.25x `node -e 0`)
// - development page with Tailwind, nothing changed (goal <= 0.5x)
// - client bundle, warm (goal <= 0.25x)
// - first request after an edit of the page file (goal <= 1.5x)
// - resident memory of the server and everything it started (workers, esbuild, Tailwind) after
//   2,000 mixed requests and 200 edits, printed every 500 requests (goal: flat after 500)
// Usage: node bench/warm.mjs [tolvek-binary]
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { median, serverHelpers, timeOnce } from "./lib.mjs";

const { scratch, startServer } = await serverHelpers();

const layout = `export default function Layout({ children }: { children: React.ReactNode }) {
  return <html lang="en"><head><title>Bench</title></head><body>{children}</body></html>;
}\n`;
const page = (text) => `import { useState } from "react";
export default function Page() {
  const [n, setN] = useState(0);
  return <main className="p-4 text-slate-900"><h1>${text}</h1><button onClick={() => setN(n + 1)}>{n}</button></main>;
}\n`;

function makeApp(files) {
  const root = mkdtempSync(join(scratch, "bench-warm-"));
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(join(root, path, ".."), { recursive: true });
    writeFileSync(join(root, path), content);
  }
  return root;
}

// Time until the whole answer arrived. The body is taken as bytes: decoding a megabyte bundle
// into a string costs fetch itself about 10 ms, which is the client's time, not the server's.
async function timeFetch(url) {
  const start = process.hrtime.bigint();
  const response = await fetch(url);
  const body = await response.arrayBuffer();
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (response.status !== 200) {
    throw new Error(`${url} answered ${response.status}: ${Buffer.from(body).toString("utf8", 0, 400)}`);
  }
  return ms;
}

// Resident memory in MiB of `pid` and every process below it.
function treeRssMiB(pid) {
  const rows = execFileSync("ps", ["-e", "-o", "pid=,ppid=,rss="], { encoding: "utf8" })
    .trim()
    .split("\n")
    .map((line) => line.trim().split(/\s+/).map(Number));
  const inTree = new Set([pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [child, parent] of rows) {
      if (inTree.has(parent) && !inTree.has(child)) {
        inTree.add(child);
        grew = true;
      }
    }
  }
  return rows.filter(([child]) => inTree.has(child)).reduce((sum, [, , rss]) => sum + rss, 0) / 1024;
}

const plain = makeApp({ "app/layout.tsx": layout, "app/page.tsx": page("Simple page") });
const tailwind = makeApp({ "app/layout.tsx": layout, "app/page.tsx": page("Tailwind page"), "app/globals.css": `@import "tailwindcss";\n` });
const ratio = (ms, node) => `median ${ms.toFixed(1)} ms, ratio ${(ms / node).toFixed(2)}`;

const plainServer = await startServer(plain);
const tailwindServer = await startServer(tailwind);
try {
  const pageUrl = `${plainServer.url}/`;
  const bundleUrl = `${plainServer.url}/__tolvek/client?path=%2F`;
  const tailwindUrl = `${tailwindServer.url}/`;
  for (let i = 0; i < 4; i++) {
    await timeFetch(pageUrl);
    await timeFetch(bundleUrl);
    await timeFetch(tailwindUrl);
  }
  const runs = 21;
  const times = { node: [], page: [], tailwind: [], bundle: [], edit: [] };
  for (let i = 0; i < runs; i++) {
    times.node.push(timeOnce(["node", "-e", "0"]));
    times.page.push(await timeFetch(pageUrl));
    times.tailwind.push(await timeFetch(tailwindUrl));
    times.bundle.push(await timeFetch(bundleUrl));
  }
  for (let i = 0; i < 11; i++) {
    writeFileSync(join(plain, "app/page.tsx"), page(`Edited page ${i}`));
    times.edit.push(await timeFetch(pageUrl));
  }
  const node = median(times.node);
  console.log(`node -e 0:                      median ${node.toFixed(1)} ms`);
  console.log(`dev page, warm:                 ${ratio(median(times.page), node)} (goal <= 0.25)`);
  console.log(`dev page with Tailwind, warm:   ${ratio(median(times.tailwind), node)} (goal <= 0.5)`);
  console.log(`client bundle, warm:            ${ratio(median(times.bundle), node)} (goal <= 0.25)`);
  console.log(`first request after page edit:  ${ratio(median(times.edit), node)} (goal <= 1.5)`);

  // Memory: 2,000 requests (pages, bundles, the Tailwind page), an edit every 10th request.
  const urls = [pageUrl, bundleUrl, tailwindUrl, `${plainServer.url}/missing`];
  const rss = () => treeRssMiB(plainServer.pid) + treeRssMiB(tailwindServer.pid);
  const samples = [];
  for (let request = 1; request <= 2000; request++) {
    if (request % 10 === 0) {
      const target = request % 20 === 0 ? plain : tailwind;
      writeFileSync(join(target, "app/page.tsx"), page(`Edit ${request}`));
    }
    const url = urls[request % urls.length];
    const response = await fetch(url);
    await response.arrayBuffer();
    if (request % 500 === 0) samples.push(rss());
  }
  console.log(
    `resident memory (servers + workers) after 500/1000/1500/2000 requests, 200 edits: ${samples
      .map((mib) => mib.toFixed(0))
      .join(" / ")} MiB (goal: flat after 500)`,
  );
} finally {
  await plainServer.stop();
  await tailwindServer.stop();
  rmSync(plain, { recursive: true, force: true });
  rmSync(tailwind, { recursive: true, force: true });
}

#!/usr/bin/env node
// Rendering cost against starting Node itself: median wall time of `node -e 0`, of a GET of a
// simple page (no Tailwind) from the development server and of that page's client bundle, with
// both ratios (goals: page <= 1.5x, bundle <= 2.0x). Then the p99 of a public-file request
// while 8 page renders run at once, against its idle p99 (goal <= 3x).
// Usage: node bench/pages.mjs [tolvek-binary]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { median, percentile, serverHelpers, timeOnce } from "./lib.mjs";

const { scratch, startServer } = await serverHelpers();
const root = mkdtempSync(join(scratch, "bench-"));
const files = {
  "app/layout.tsx": `export default function Layout({ children }: { children: React.ReactNode }) {
  return <html lang="en"><head><title>Bench</title></head><body>{children}</body></html>;
}\n`,
  "app/page.tsx": `import { useState } from "react";
export default function Page() {
  const [n, setN] = useState(0);
  return <main><h1>Simple page</h1><button onClick={() => setN(n + 1)}>{n}</button></main>;
}\n`,
  "public/file.txt": "x".repeat(1024),
};
for (const [path, content] of Object.entries(files)) {
  mkdirSync(join(root, path, ".."), { recursive: true });
  writeFileSync(join(root, path), content);
}

async function timeFetch(url) {
  const start = process.hrtime.bigint();
  const response = await fetch(url);
  await response.arrayBuffer();
  if (response.status !== 200) throw new Error(`${url} answered ${response.status}`);
  return Number(process.hrtime.bigint() - start) / 1e6;
}

const server = await startServer(root);
try {
  const page = server.url + "/";
  const bundle = server.url + "/__tolvek/client?path=%2F";
  for (let i = 0; i < 3; i++) {
    await timeFetch(page); // the first runs fill the renderers' build cache
    await timeFetch(bundle);
  }
  const runs = 21;
  const times = { node: [], page: [], bundle: [] };
  for (let i = 0; i < runs; i++) {
    times.node.push(timeOnce(["node", "-e", "0"]));
    times.page.push(await timeFetch(page));
    times.bundle.push(await timeFetch(bundle));
  }
  const node = median(times.node);
  console.log(`node -e 0:      median ${node.toFixed(1)} ms`);
  console.log(`page GET:       median ${median(times.page).toFixed(1)} ms, ratio ${(median(times.page) / node).toFixed(2)} (goal <= 1.5)`);
  console.log(`client bundle:  median ${median(times.bundle).toFixed(1)} ms, ratio ${(median(times.bundle) / node).toFixed(2)} (goal <= 2.0)`);

  const file = server.url + "/file.txt";
  const sample = async (count) => {
    const out = [];
    for (let i = 0; i < count; i++) out.push(await timeFetch(file));
    return out;
  };
  await sample(50);
  const idle = percentile(await sample(400), 99);
  let rendering = true;
  const renderers = Array.from({ length: 8 }, async () => {
    while (rendering) await timeFetch(page);
  });
  await new Promise((r) => setTimeout(r, 200));
  const busy = percentile(await sample(400), 99);
  rendering = false;
  await Promise.all(renderers);
  console.log(`public file p99: idle ${idle.toFixed(2)} ms, during 8 renders ${busy.toFixed(2)} ms, ratio ${(busy / idle).toFixed(2)} (goal <= 3)`);
} finally {
  await server.stop();
  rmSync(root, { recursive: true, force: true });
}

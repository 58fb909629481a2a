// Wall time of each renderer script against `node -e 0`, as the server runs them (one process
// per request, warm build cache), on a small generated app that uses the workspace's React.
//
//   node packages/tolvek/bench/renderers.mjs [runs]
//
// Goals: page render <= 1.5x and client bundle <= 2.0x the time of `node -e 0`.
import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const runtime = fileURLToPath(new URL("../runtime/", import.meta.url));
const root = fileURLToPath(new URL(`../test-fixtures/bench-${process.pid}/`, import.meta.url));
const runs = Number(process.argv[2] ?? 21);

function write(relative, text) {
  const file = path.join(root, relative);
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}

write("package.json", JSON.stringify({ name: "bench-app", private: true, type: "module" }));
// Its own (empty) node_modules keeps the app's build cache inside it, removed with it; React
// still comes from the workspace, found further up.
mkdirSync(path.join(root, "node_modules"));
write(
  "app/layout.tsx",
  `import type { ReactNode } from "react";
export default function RootLayout({ children }: { children: ReactNode }) {
  return <html lang="en"><body><nav><a href="/">Home</a></nav><main>{children}</main></body></html>;
}
`,
);
write(
  "app/blog/[slug]/page.tsx",
  `import { useState } from "react";
function Counter() { const [n, setN] = useState(0); return <button onClick={() => setN(n + 1)}>{n}</button>; }
export default function Post({ params }: { params: { slug: string } }) {
  return <article><h1>{params.slug}</h1><Counter /></article>;
}
`,
);
write("app/api/hello/route.ts", `export function GET() { return { hello: "world" }; }\n`);

const script = (name) => path.join(runtime, name);
const page = path.join(root, "app/blog/[slug]/page.tsx");
const commands = {
  "node -e 0": ["node", "-e", "0"],
  "ssr-renderer": ["node", script("ssr-renderer.mjs"), root, path.join(root, "app"), page, "/blog/hello", '{"slug":"hello"}'],
  "client-renderer": ["node", script("client-renderer.mjs"), root, path.join(root, "app"), page, "/blog/hello", '{"slug":"hello"}'],
  "api-renderer": ["node", script("api-renderer.mjs"), root, path.join(root, "app/api/hello/route.ts"), "GET", "/api/hello", "{}"],
};

function timeOnce(argv) {
  const start = process.hrtime.bigint();
  const result = spawnSync(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "pipe"], maxBuffer: 1 << 30 });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (result.status !== 0) throw new Error(`${argv.join(" ")} failed (${result.status}): ${result.stdout}${result.stderr}`);
  return ms;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

try {
  const times = Object.fromEntries(Object.keys(commands).map((name) => [name, []]));
  // Warm-up runs fill the build cache and the V8 code cache, as the first requests of a
  // development session do.
  for (let i = 0; i < 3 + runs; i++) {
    for (const [name, argv] of Object.entries(commands)) {
      const ms = timeOnce(argv);
      if (i >= 3) times[name].push(ms);
    }
  }
  // The first render after an edit rebuilds the page's server modules with esbuild.
  const pageSource = `import { useState } from "react";
function Counter() { const [n, setN] = useState(0); return <button onClick={() => setN(n + 1)}>{n}</button>; }
export default function Post({ params }: { params: { slug: string } }) {
  return <article><h1>{params.slug}</h1><Counter /></article>;
}
`;
  times["ssr after an edit"] = [];
  for (let i = 0; i < Math.max(5, runs >> 2); i++) {
    write("app/blog/[slug]/page.tsx", `${pageSource}// edit ${i}\n`);
    times["ssr after an edit"].push(timeOnce(commands["ssr-renderer"]));
  }
  const base = median(times["node -e 0"]);
  for (const [name, values] of Object.entries(times)) {
    console.log(`${name.padEnd(18)} median ${median(values).toFixed(1).padStart(7)} ms  ${(median(values) / base).toFixed(2)}x`);
  }
} finally {
  rmSync(root, { recursive: true, force: true });
}

#!/usr/bin/env node
// Route discovery against the file system's own listing: median wall time of
// `tolvek routes --root <app>` and of `find <app>/app -type f` on the generated 5,000-route app,
// warm and interleaved, their ratio (goal <= 0.9) and tolvek's peak memory (goal <= 30 MB).
// Usage: node bench/routes.mjs [tolvek-binary]
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { interleaved, median, peakRssMiB, timeOnce } from "./lib.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const tolvek = resolve(process.argv[2] ?? join(here, "../build/tolvek"));
const dir = mkdtempSync(join(tmpdir(), "tolvek-bench-"));
try {
  execFileSync("node", [join(here, "gen-app.mjs"), dir], { stdio: "ignore" });
  const times = interleaved({
    tolvek: () => timeOnce([tolvek, "routes", "--root", dir]),
    find: () => timeOnce(["find", join(dir, "app"), "-type", "f"]),
  });
  const t = median(times.tolvek);
  const f = median(times.find);
  console.log(`tolvek routes: median ${t.toFixed(1)} ms`);
  console.log(`find -type f:  median ${f.toFixed(1)} ms`);
  console.log(`ratio tolvek/find: ${(t / f).toFixed(2)} (goal <= 0.9)`);
  console.log(`tolvek peak RSS: ${peakRssMiB([tolvek, "routes", "--root", dir]).toFixed(1)} MiB (goal <= 30)`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}

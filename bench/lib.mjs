// Shared helpers of the benchmark scripts: warm, interleaved timing of commands and peak memory.
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";

/// Runs `argv` once and returns its wall time in milliseconds; throws when it fails.
export function timeOnce(argv, options = {}) {
  const start = process.hrtime.bigint();
  const result = spawnSync(argv[0], argv.slice(1), { stdio: ["ignore", "ignore", "pipe"], ...options });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (result.status !== 0 && !options.allowFailure) {
    throw new Error(`${argv.join(" ")} exited with ${result.status}: ${result.stderr}`);
  }
  return ms;
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

/// Times each named command `runs` times, interleaving them so that drift in machine load hits
/// all of them alike; a few untimed warm-up runs of each come first.
export function interleaved(commands, runs = 21, warmup = 3) {
  const times = Object.fromEntries(Object.keys(commands).map((name) => [name, []]));
  for (let i = 0; i < warmup + runs; i++) {
    for (const [name, run] of Object.entries(commands)) {
      const ms = run();
      if (i >= warmup) times[name].push(ms);
    }
  }
  return times;
}

/// Peak resident set size of one run of `argv`, in MiB, measured by GNU time.
export function peakRssMiB(argv) {
  const result = spawnSync("/usr/bin/time", ["-f", "%M", ...argv], { stdio: ["ignore", "ignore", "pipe"] });
  const lines = result.stderr.toString().trim().split("\n");
  return Number(lines[lines.length - 1]) / 1024;
}

/// The end-to-end server helpers (startServer, copyApp, ...) and `repoRoot`, for the binary
/// given as the script's first argument (else the build's), with `scratch`: a folder inside the
/// repository for benchmark apps, so that they resolve react from the workspace.
export async function serverHelpers() {
  if (process.argv[2]) process.env.TOLVEK_BIN = resolve(process.argv[2]);
  const helpers = await import("../tests/e2e/helpers.mjs");
  const server = await import("../tests/e2e/server-helpers.mjs");
  const scratch = join(helpers.repoRoot, "tests/e2e/.work");
  mkdirSync(scratch, { recursive: true });
  return { ...helpers, ...server, scratch };
}

/// Ends the benchmark `name` with a note (and status 0) when wrk is not installed.
export function exitWithoutWrk(name) {
  // wrk prints its version and exits with status 1; only a missing program is a problem.
  if (spawnSync("wrk", ["--version"], { stdio: "ignore" }).error?.code === "ENOENT") {
    console.log(`${name}: skipped, wrk is not installed (Debian: apt-get install -y wrk)`);
    process.exit(0);
  }
}

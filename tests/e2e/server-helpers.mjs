// Starting `tolvek dev` for end-to-end tests: a copy of an app inside the repository (so that
// its packages resolve from the workspace's node_modules), a free loopback port, and waiting for
// the listening log line.
import { spawn } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { repoRoot, tolvekBin, workDir } from "./helpers.mjs";

/// A free TCP port on the loopback interface.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/// Copies `source` (an app folder) to a scratch folder inside the repository; returns its path.
export function copyApp(source) {
  mkdirSync(workDir, { recursive: true });
  const root = mkdtempSync(join(workDir, "app-"));
  cpSync(source, root, {
    recursive: true,
    filter: (path) => !path.includes("node_modules") && !path.includes(".tolvek"),
  });
  return root;
}

/// Runs `tolvek <command> --root <root> --host <host> --port <free>` (or the `port` given) from
/// `cwd` (the repository root unless given) until it logs that it listens, with at most `maxFiles` open descriptors
/// when given. Returns { url, port, pid, child, logs(), stop() }.
export async function startServer(root, { command = "dev", env = {}, host = "127.0.0.1", port: chosen = null, maxFiles, cwd = repoRoot } = {}) {
  const port = chosen ?? (await freePort());
  const args = [command, "--root", root, "--host", host, "--port", String(port)];
  const [program, programArgs] =
    maxFiles === undefined
      ? [tolvekBin, args]
      : ["sh", ["-c", `ulimit -n ${maxFiles} && exec "$0" "$@"`, tolvekBin, ...args]];
  const child = spawn(program, programArgs, {
    cwd,
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const collect = (chunk) => {
    output += chunk;
  };
  child.stdout.on("data", collect);
  child.stderr.on("data", collect);
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${output}`)), 15000);
    const check = () => {
      if (output.includes("Tolvek server listening on")) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.on("data", check);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}:\n${output}`));
    });
  });
  return {
    url: `http://${host}:${port}`,
    port,
    pid: child.pid,
    child,
    logs: () => output,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.once("exit", resolve);
        child.kill("SIGTERM");
      }),
  };
}

export function removeApp(root) {
  rmSync(root, { recursive: true, force: true });
}

// Shared helpers of the end-to-end tests: the binary under test and small temporary apps.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const tolvekBin = resolve(process.env.TOLVEK_BIN ?? join(repoRoot, "build/tolvek"));

/// Runs the binary to completion; returns { status, stdout, stderr } as texts.
export function tolvek(args, options = {}) {
  const result = spawnSync(tolvekBin, args, { encoding: "utf8", ...options });
  if (result.error) throw result.error;
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

/// Scratch folder inside the repository (ignored by git), for apps whose packages (react, the
/// runtime) must resolve from the workspace's node_modules.
export const workDir = join(repoRoot, "tests/e2e/.work");

/// Creates a temporary project holding `files` (relative path -> content); removed by `cleanup`.
/// With `inRepo` it lives under `workDir`, else in the system's temporary folder.
export function makeProject(files = {}, { inRepo = false } = {}) {
  if (inRepo) mkdirSync(workDir, { recursive: true });
  const root = mkdtempSync(join(inRepo ? workDir : tmpdir(), "tolvek-e2e-"));
  for (const [path, content] of Object.entries(files)) {
    const full = join(root, path);
    mkdirSync(dirname(full), { recursive: true });
    writeFileSync(full, content);
  }
  return { root, cleanup: () => rmSync(root, { recursive: true, force: true }) };
}

/// Asserts that `stderr` is the failure block of `context` caused by diagnostic `code` about
/// `file`, with a suggested fix. The diagnostic's own texts are pinned by the unit tests of the
/// code that raises it; here only what this command adds around it is checked.
export function assertDiagnosticFailure(stderr, { context, code, file }) {
  assert.ok(stderr.startsWith(`Error: ${context}\n\nCaused by:\n    ${code}: `), stderr);
  assert.ok(stderr.includes(`\n    File: ${file}\n`), stderr);
  assert.match(stderr, /\n    Fix:\n      \S[^\n]*\n    \n$/);
}

// The example app type-checks against the package's own declarations (pages, layouts, load,
// route handlers, the client and server helpers, style-sheet imports).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { test } from "node:test";
import { repoRoot } from "./helpers.mjs";

test("tsc --noEmit passes on the example app", () => {
  const tsc = join(repoRoot, "node_modules/.bin/tsc");
  const result = spawnSync(tsc, ["--noEmit", "-p", join(repoRoot, "examples/demo")], { encoding: "utf8" });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { assertDiagnosticFailure, makeProject, repoRoot, tolvek } from "./helpers.mjs";

test("routes prints one padded line per route in manifest order", (t) => {
  const project = makeProject({
    "app/page.tsx": "export default function P() { return null }",
    "app/blog/[slug]/page.tsx": "",
    "app/api/users/route.ts": "",
    "app/a-very-long-folder-name-here/page.tsx": "",
    "app/(group)/notes.md": "",
  });
  t.after(project.cleanup);
  const { status, stdout, stderr } = tolvek(["routes", "--root", project.root]);
  assert.equal(stderr, "");
  assert.equal(status, 0);
  assert.equal(
    stdout,
    "Page     /                        app/page\n" +
      "Page     /a-very-long-folder-name-here app/a-very-long-folder-name-here/page\n" +
      "Api      /api/users               app/api/users/route\n" +
      "Page     /blog/:slug              app/blog/[slug]/page\n",
  );
});

test("routes on an app without route files prints nothing", (t) => {
  const project = makeProject({ "app/readme.md": "" });
  t.after(project.cleanup);
  assert.deepEqual(tolvek(["routes", "--root", project.root]), { status: 0, stdout: "", stderr: "" });
});

test("routes failures print the diagnostic under the context line and exit 1", (t) => {
  const missing = makeProject();
  t.after(missing.cleanup);
  const result = tolvek(["routes"], { cwd: missing.root });
  assert.equal(result.status, 1);
  assert.equal(result.stdout, "");
  assertDiagnosticFailure(result.stderr, { context: "route discovery failed", code: "TOL1001", file: "./app" });

  const duplicate = makeProject({ "app/about/page.tsx": "", "app/(m)/about/page.tsx": "" });
  t.after(duplicate.cleanup);
  const dup = tolvek(["routes", "--root", duplicate.root]);
  assert.equal(dup.status, 1);
  assert.match(dup.stderr, /^Error: route discovery failed\n\nCaused by:\n    TOL1003: Duplicate route paths\n/);
  assert.match(dup.stderr, /\n    Affected routes:\n      \/about\n    \n$/);
});

test("usage errors exit 2 with the message on stderr; help goes to stdout", () => {
  const none = tolvek([]);
  assert.equal(none.status, 2);
  assert.equal(none.stdout, "");
  assert.match(none.stderr, /full-stack TypeScript framework/);

  const help = tolvek(["--help"]);
  assert.equal(help.status, 0);
  assert.match(help.stdout, /test:parity/);
  assert.equal(help.stdout.match(/parity/g).length, 1, "the parity alias stays out of help");
  for (const name of ["dev", "build", "start", "preview", "routes", "analyze", "doctor", "clean", "trace", "bench"]) {
    assert.match(help.stdout, new RegExp(`^  ${name} `, "m"));
  }

  for (const args of [
    ["dev", "--port", "65536"],
    ["build", "--target", "Static"],
    ["trace"],
    ["bench", "--samples", "-3"],
    ["frobnicate"],
  ]) {
    const result = tolvek(args);
    assert.equal(result.status, 2, args.join(" "));
    assert.equal(result.stdout, "", args.join(" "));
    assert.match(result.stderr, /^error: .*\n\nUsage: tolvek/, args.join(" "));
  }
});

test("a filter variable that does not parse is ignored silently", (t) => {
  const project = makeProject({ "app/page.tsx": "" });
  t.after(project.cleanup);
  const result = tolvek(["routes", "--root", project.root], { env: { ...process.env, TOLVEK_LOG: "tolvek=loud" } });
  assert.deepEqual(result, { status: 0, stdout: "Page     /                        app/page\n", stderr: "" });
});

// Regression: the binary once said 1.0.1 while the npm package said 0.1.0.
test("--version prints the npm package's version and exits 0", () => {
  const { version } = JSON.parse(readFileSync(join(repoRoot, "packages/tolvek/package.json"), "utf8"));
  assert.deepEqual(tolvek(["--version"]), { status: 0, stdout: `tolvek ${version}\n`, stderr: "" });
});

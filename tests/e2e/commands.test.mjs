import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { assertDiagnosticFailure, makeProject, repoRoot, tolvek } from "./helpers.mjs";

const json = (value) => JSON.stringify(value, null, 2) + "\n";

test("analyze prints the report of a valid app and exits 0", (t) => {
  const project = makeProject({
    "app/page.tsx": 'import { title } from "./lib";\nimport logo from "./logo.png";\nexport default function Home() { return title }\n',
    "app/lib.ts": 'import { title } from "./page";\nexport const title = "home";\n', // a cycle back to the page
    "app/logo.png": Buffer.from([0x89, 0x50, 0x4e, 0x47, 0xff, 0xfe, 0x0a]),
    "app/api/health/route.ts": "export function GET() {}\n",
    "app/api/health/server.ts": 'import "../../lib";\n',
  });
  t.after(project.cleanup);
  const result = tolvek(["analyze"], { cwd: project.root });
  assert.deepEqual(result, {
    status: 0,
    // Client: the page as discovered, then lib, logo and the page again, canonically.
    // Server: route.ts and server.ts as discovered, then lib, the page and logo canonically.
    stdout: json({ routes: 2, pageRoutes: 1, apiRoutes: 1, clientModules: 4, serverModules: 5, diagnostics: [] }),
    stderr: "",
  });
});

test("analyze prints the report, then fails on its diagnostics", (t) => {
  const project = makeProject({ "app/page.tsx": "export function Home() {}\n" });
  t.after(project.cleanup);
  const result = tolvek(["analyze"], { cwd: project.root });
  assert.equal(result.status, 1);
  assert.equal(
    result.stdout,
    json({
      routes: 1,
      pageRoutes: 1,
      apiRoutes: 0,
      clientModules: 1,
      serverModules: 0,
      diagnostics: [
        {
          code: "TOL1004",
          title: "Page is missing a default export",
          explanation: "Every page.tsx file must export a default component.",
          span: { file: "./app/page.tsx", line: null, column: null },
          import_chain: [],
          suggested_fix: "Add `export default function Page() { return <main /> }`.",
          affected_routes: [],
        },
      ],
    }),
  );
  assert.equal(
    result.stderr,
    "Error: analyze failed\n\nCaused by:\n    analysis found 1 diagnostic(s); fix them before building\n",
  );
});

test("analyze failures print nothing on stdout", (t) => {
  const missing = makeProject();
  t.after(missing.cleanup);
  const result = tolvek(["analyze"], { cwd: missing.root });
  assert.equal(result.status, 1);
  assert.equal(result.stdout, "");
  assertDiagnosticFailure(result.stderr, { context: "analyze failed", code: "TOL1001", file: "./app" });
});

// Regression: the two causes of this `Io` error read the same and were once folded into one line.
test("a page that is not UTF-8 ends analyze, doctor and build with the Io error: its message, then its cause", (t) => {
  const project = makeProject({ "app/page.tsx": Buffer.from("export default \xff", "latin1") });
  t.after(project.cleanup);
  const rows = [
    { command: "analyze", context: "analyze failed" },
    { command: "doctor", context: "doctor failed" }, // its report lines before validation stay on stdout
    { command: "build", context: "build failed" },
  ];
  for (const { command, context } of rows) {
    const result = tolvek([command, "--root", project.root]);
    assert.equal(result.status, 1, command);
    assert.equal(
      result.stderr,
      `Error: ${context}\n\nCaused by:\n    0: stream did not contain valid UTF-8\n    1: stream did not contain valid UTF-8\n`,
      command,
    );
    if (command !== "doctor") assert.equal(result.stdout, "", command);
  }
  assert.equal(existsSync(join(project.root, ".tolvek")), false, "build leaves no output behind");
});

test("trace prints the route whose pattern matches byte for byte", (t) => {
  const project = makeProject({
    "app/layout.tsx": "",
    "app/page.tsx": "",
    "app/blog/[slug]/page.tsx": "",
    "app/blog/[slug]/server.ts": "",
    "app/x/route.ts": "",
    "app/x/page.tsx": "",
  });
  t.after(project.cleanup);
  const run = (route) => tolvek(["trace", route], { cwd: project.root });
  assert.deepEqual(run("/"), {
    status: 0,
    stdout: json({
      id: "app/page",
      path: "/",
      kind: "page",
      file: "./app/page.tsx",
      layoutChain: ["app/layout"],
      serverModules: [],
      clientModules: [],
      runtime: "node",
    }),
    stderr: "",
  });
  const slug = run("/blog/:slug");
  assert.equal(slug.status, 0);
  assert.deepEqual(JSON.parse(slug.stdout).serverModules, ["./app/blog/[slug]/server.ts"]);
  const shared = run("/x");
  assert.equal(shared.status, 0);
  assert.equal(JSON.parse(shared.stdout).id, "app/x/page", "the page sorts before the API route");

  for (const route of ["/blog/hello", "/blog/:slug/", "/X"]) {
    assert.deepEqual(run(route), {
      status: 1,
      stdout: "",
      stderr: `Error: trace failed\n\nCaused by:\n    route ${route} was not found\n`,
    });
  }
});

test("clean removes .tolvek and reports the joined path", (t) => {
  const project = makeProject({ "site/.tolvek/server/app/page.tsx": "", "other/readme.md": "" });
  t.after(project.cleanup);
  for (let i = 0; i < 2; i++) {
    assert.deepEqual(tolvek(["clean"], { cwd: project.root }), { status: 0, stdout: "Removed ./.tolvek\n", stderr: "" });
  }
  assert.deepEqual(tolvek(["clean", "--root", "../site"], { cwd: join(project.root, "other") }), {
    status: 0,
    stdout: "Removed ../site/.tolvek\n",
    stderr: "",
  });
  assert.equal(existsSync(join(project.root, "site/.tolvek")), false);
  assert.equal(existsSync(join(project.root, "site")), true);
});

test("clean removes a symbolic link itself and refuses a regular file", (t) => {
  const project = makeProject({ "keep/build/index.js": "kept", "app/page.tsx": "" });
  t.after(project.cleanup);
  symlinkSync(join(project.root, "keep"), join(project.root, ".tolvek"));
  assert.deepEqual(tolvek(["clean", "--root", project.root]), {
    status: 0,
    stdout: `Removed ${join(project.root, ".tolvek")}\n`,
    stderr: "",
  });
  assert.equal(existsSync(join(project.root, ".tolvek")), false);
  assert.equal(readFileSync(join(project.root, "keep/build/index.js"), "utf8"), "kept");

  writeFileSync(join(project.root, ".tolvek"), "not a directory");
  assert.deepEqual(tolvek(["clean"], { cwd: project.root }), {
    status: 1,
    stdout: "",
    stderr: "Error: clean failed\n\nCaused by:\n    Not a directory (os error 20)\n",
  });
  assert.equal(readFileSync(join(project.root, ".tolvek"), "utf8"), "not a directory");
});

// The runtime lines depend on the machine: each is what the runtime itself answers, or missing.
function runtimeVersion(program) {
  const result = spawnSync(program, ["--version"], { encoding: "utf8", timeout: 5000 });
  return result.status === 0 ? result.stdout.trim() : "missing";
}

test("doctor reports on the example app, React 19 included", () => {
  const result = tolvek(["doctor", "--root", "examples/demo"], { cwd: repoRoot });
  assert.deepEqual(result, {
    status: 0,
    stdout:
      [
        "Tolvek doctor",
        "root: examples/demo",
        "app directory: ok",
        "package.json: ok",
        "tsconfig.json: ok",
        "package manager: npm", // the repository's own lock file, two levels up
        `node: ${runtimeVersion("node")}`,
        `bun: ${runtimeVersion("bun")}`,
        `deno: ${runtimeVersion("deno")}`,
        "react: ^19.0.0",
        "react-dom: ^19.0.0",
        "react compatibility: ok (major 19)",
        "dependency duplicates: ok",
        "routes: 9",
        "page routes: 7",
        "api routes: 2",
        "client modules: 16",
        "server modules: 8",
        "diagnostics: 0",
        "env schema: missing",
        "native binary: ok",
      ].join("\n") + "\n",
    stderr: "",
  });
});

test("doctor keeps the lines before a failure and prints it under its context line", (t) => {
  const project = makeProject({ "package.json": '{"dependencies": {"react": "19.0.0"}}' });
  t.after(project.cleanup);
  const result = tolvek(["doctor"], { cwd: project.root });
  assert.equal(result.status, 1);
  assert.match(result.stdout, /^Tolvek doctor\nroot: \.\napp directory: missing\n[^]*\ndependency duplicates: ok\n$/);
  assertDiagnosticFailure(result.stderr, { context: "doctor failed", code: "TOL1001", file: "./app" });
});

// Black-box tests of `tolvek build`: the whole output tree of a small app, and the failures with
// what each leaves behind. The client-renderer contract (records, naming, manifest entries) is
// covered by the C++ tests beside src/cli/client_bundles.cpp.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { test } from "node:test";
import { makeProject, repoRoot, tolvek, tolvekBin } from "./helpers.mjs";
import { copyApp, removeApp, startServer } from "./server-helpers.mjs";

const page = (text) => `export default function Page() { return <main>${text}</main>; }\n`;

// Every file under `dir`, relative to it, sorted; symbolic links shown as "name -> target".
function tree(dir) {
  const out = [];
  const walk = (current) => {
    for (const entry of readdirSync(current, { withFileTypes: true })) {
      const full = join(current, entry.name);
      if (entry.isDirectory()) walk(full);
      else out.push(relative(dir, full) + (entry.isSymbolicLink() ? " (link)" : ""));
    }
  };
  walk(dir);
  return out.sort();
}

const b3sum = (file) => spawnSync("b3sum", ["--no-names", file], { encoding: "utf8" }).stdout.trim();

// `tolvek build` run from the repository root, where the runtime package is found.
const build = (args, options = {}) => tolvek(["build", ...args], { cwd: repoRoot, ...options });

test("build writes the output tree, content-named production bundles and build.json (TOLVEK_SPLIT_CHUNKS=0: one bundle per page)", (t) => {
  const project = makeProject(
    {
      "app/page.tsx": `import { Title } from "../components/Title";\nexport default function Page() { return <Title />; }\n`,
      "app/blog/[slug]/page.tsx": page("post"),
      "app/api/ping/route.ts": "export function GET() { return Response.json({ ok: true }); }\n",
      "app/styles.css": "main { color: red; }\n",
      "components/Title.tsx": "export function Title() { return <h1>Home</h1>; }\n",
      "public/robots.txt": "User-agent: *\n",
      "public/img/logo.svg": "<svg/>",
      ".tolvek/stale.txt": "from an earlier build",
    },
    { inRepo: true },
  );
  t.after(project.cleanup);
  symlinkSync(join(project.root, "app/page.tsx"), join(project.root, "app/linked.tsx"));

  const before = Math.floor(Date.now() / 1000);
  const result = build(["--root", project.root, "--target", "static"], { env: { ...process.env, TOLVEK_SPLIT_CHUNKS: "0" } });
  const after = Math.ceil(Date.now() / 1000);
  assert.equal(result.stderr, "");
  assert.equal(result.status, 0);
  const out = join(project.root, ".tolvek");
  assert.match(result.stdout, /info tolvek_cli: build complete target=Static routes=3 output=.*\.tolvek\n/);
  assert.ok(result.stdout.endsWith(`\nBuilt 3 routes into ${out}\n`), result.stdout);

  const clientManifest = JSON.parse(readFileSync(join(out, "client/manifest.json"), "utf8"));
  const bundles = clientManifest.routes.map((entry) => entry.file);
  assert.deepEqual(
    tree(out),
    [
      "assets/img/logo.svg",
      "assets/robots.txt",
      "build.json",
      // Each client file with its Brotli and gzip copies.
      ...[...bundles, "manifest.json"].flatMap((file) => [`client/${file}`, `client/${file}.br`, `client/${file}.gz`]).sort(),
      "manifest.json",
      "server/app/api/ping/route.ts",
      "server/app/blog/[slug]/page.tsx",
      "server/app/page.tsx",
      "server/app/styles.css",
      "server/components/Title.tsx",
    ],
    "no stale file, no symbolic link, no server/server",
  );

  const entry = (file, path, bundle) => ({
    bytes: readFileSync(join(out, "client", bundle)).length,
    chunkStrategy: "route",
    entry: join(project.root, "app", file),
    file: bundle,
    optimized: true,
    path,
    src: `/__tolvek/client/${bundle}`,
    treeShaken: true,
  });
  assert.equal(
    readFileSync(join(out, "client/manifest.json"), "utf8"),
    JSON.stringify(
      {
        chunkStrategy: "route",
        minify: true,
        routes: [entry("page.tsx", "/", bundles[0]), entry("blog/[slug]/page.tsx", "/blog/:slug", bundles[1])],
        treeShaking: true,
      },
      null,
      2,
    ),
  );
  for (const bundle of bundles) {
    const file = join(out, "client", bundle);
    assert.equal(bundle, `${b3sum(file).slice(0, 16)}.js`);
    // React's production build (errors minified, license notes naming the production files),
    // and the code minified: the notes come last, after a few very long lines.
    const script = readFileSync(file, "utf8");
    assert.match(script, /Minified React error/);
    assert.match(script, /react-dom-client\.production\.js/);
    assert.doesNotMatch(script, /\.development\.js/);
    const code = script.slice(0, script.indexOf("/*! Bundled license information"));
    assert.ok(code.length / code.split("\n").length > 1000, `${bundle} is not minified`);
  }

  const record = readFileSync(join(out, "build.json"), "utf8");
  const { createdAtUnix } = JSON.parse(record);
  assert.ok(createdAtUnix >= before && createdAtUnix <= after, `createdAtUnix ${createdAtUnix}`);
  assert.equal(
    record,
    JSON.stringify(
      {
        assetsDir: "assets",
        clientDir: "client",
        createdAtUnix,
        framework: "Tolvek",
        hashAlgorithm: "blake3-128",
        profile: "production",
        routes: 3,
        security: { actionBodyLimitBytes: 65536, fetchMetadataActions: true, sameOriginActions: true, securityHeaders: true },
        serverDir: "server",
        target: "static",
        version: JSON.parse(readFileSync(join(repoRoot, "packages/tolvek/package.json"), "utf8")).version,
      },
      null,
      2,
    ),
  );
  assert.equal(readFileSync(join(out, "server/app/page.tsx"), "utf8"), readFileSync(join(project.root, "app/page.tsx"), "utf8"));
});

// Two pages and a layout that share a component; the blog page also has code of its own.
const sharingApp = {
  "app/layout.tsx":
    `import { Title } from "../components/Title";\n` +
    `export default function Layout({ children }) { return <html><body><Title />{children}</body></html>; }\n`,
  "app/page.tsx":
    `import { useState } from "react";\nimport { Title } from "../components/Title";\n` +
    `export default function Page() { const [n] = useState(1); return <main><Title />{n}</main>; }\n`,
  "app/blog/[slug]/page.tsx": `export default function Post() { return <main>${"own code of the post ".repeat(20)}</main>; }\n`,
  "components/Title.tsx": "export function Title() { return <h1>Shared title</h1>; }\n",
};

test("pages built together share one chunk with React and their shared components; each entry holds its own code", (t) => {
  const project = makeProject(sharingApp, { inRepo: true });
  t.after(project.cleanup);
  const result = build(["--root", project.root]);
  assert.equal(result.stderr, "");
  assert.equal(result.status, 0, result.stdout);
  assert.doesNotMatch(result.stdout, /warn/);
  const client = join(project.root, ".tolvek/client");
  const read = (file) => readFileSync(join(client, file), "utf8");
  const manifest = JSON.parse(read("manifest.json"));
  const [home, post] = manifest.routes;
  assert.deepEqual([home.path, post.path], ["/", "/blog/:slug"]);
  assert.equal(home.preload.length, 1, JSON.stringify(home));
  assert.deepEqual(post.preload, home.preload, "one shared chunk for both pages");
  const chunk = home.preload[0].split("/").pop();

  // Content names for every file, as for whole bundles; "bytes" is the entry's own size.
  const files = [home.file, post.file, chunk];
  for (const file of files) assert.equal(file, `${b3sum(join(client, file)).slice(0, 16)}.js`);
  assert.deepEqual(
    tree(client),
    [...files, "manifest.json"].flatMap((file) => [file, `${file}.br`, `${file}.gz`]).sort(),
  );
  for (const entry of [home, post]) {
    const text = read(entry.file);
    assert.equal(entry.bytes, Buffer.byteLength(text));
    assert.equal(entry.src, `/__tolvek/client/${entry.file}`);
    assert.ok(text.includes(`"./${chunk}"`), text);
    assert.ok(entry.bytes < 2048, `${entry.path}: ${entry.bytes} bytes`);
    assert.doesNotMatch(text, /Minified React error|Shared title/);
  }
  assert.match(read(post.file), /own code of the post/);
  assert.doesNotMatch(read(home.file), /own code of the post/);
  const shared = read(chunk);
  assert.match(shared, /react-dom-client\.production\.js/);
  assert.match(shared, /Shared title/);
  assert.doesNotMatch(shared, /\.development\.js|own code of the post/);

  // The manifest keeps its keys, in byte order, with "preload" added to each route.
  const entry = (file, path, built) => ({
    bytes: built.bytes,
    chunkStrategy: "route",
    entry: join(project.root, "app", file),
    file: built.file,
    optimized: true,
    path,
    preload: [`/__tolvek/client/${chunk}`],
    src: `/__tolvek/client/${built.file}`,
    treeShaken: true,
  });
  assert.equal(
    read("manifest.json"),
    JSON.stringify(
      { chunkStrategy: "route", minify: true, routes: [entry("page.tsx", "/", home), entry("blog/[slug]/page.tsx", "/blog/:slug", post)], treeShaking: true },
      null,
      2,
    ),
  );
});

test("a page's document with shared chunks differs from TOLVEK_SPLIT_CHUNKS=0's only by its modulepreload links and entry address", async (t) => {
  const documents = {};
  const manifests = {};
  for (const split of ["1", "0"]) {
    const project = makeProject(sharingApp, { inRepo: true });
    t.after(project.cleanup);
    const env = { ...process.env, TOLVEK_SPLIT_CHUNKS: split };
    const result = build(["--root", project.root], { env });
    assert.equal(result.status, 0, result.stderr);
    manifests[split] = JSON.parse(readFileSync(join(project.root, ".tolvek/client/manifest.json"), "utf8"));
    const server = await startServer(project.root, { command: "start", env: { TOLVEK_SPLIT_CHUNKS: split } });
    t.after(server.stop);
    documents[split] = await (await fetch(server.url + "/blog/first")).text();
  }
  const [splitPost, wholePost] = [manifests["1"].routes[1], manifests["0"].routes[1]];
  assert.equal(wholePost.preload, undefined);
  const links = splitPost.preload.map((address) => `<link rel="modulepreload" href="${address}">`).join("");
  assert.ok(documents["1"].includes(`</style>${links}</head>`), documents["1"]);
  assert.doesNotMatch(documents["0"], /modulepreload/);
  assert.equal(documents["1"].replace(links, "").replace(splitPost.src, wholePost.src), documents["0"]);
});

test("a build with diagnostics prints each, then fails and leaves no output", (t) => {
  const project = makeProject({
    "app/page.tsx": "export function Page() { return <main />; }\n",
    "app/x/page.tsx": "const a = 1;\n",
    ".tolvek/server/app/page.tsx": page("old build"),
  });
  t.after(project.cleanup);
  const result = tolvek(["build"], { cwd: project.root });
  assert.equal(result.status, 1);
  assert.equal(result.stdout, "");
  // Each diagnostic in its text form (its texts are pinned where it is raised), a blank line
  // after each, then the failure block.
  const failure = "Error: build failed\n\nCaused by:\n    build validation failed with 2 diagnostic(s)\n";
  assert.ok(result.stderr.endsWith(failure), result.stderr);
  const printed = result.stderr.slice(0, -failure.length).split(/\n\n(?=TOL)/);
  assert.deepEqual(
    printed.map((text) => text.match(/^(TOL\d{4}): .*\nFile: (.*)\n[^]*\nFix:\n  \S/)?.slice(1)),
    [
      ["TOL1004", "./app/page.tsx"],
      ["TOL1004", "./app/x/page.tsx"],
    ],
  );
  assert.equal(existsSync(join(project.root, ".tolvek")), false);
});

test("build failures say what failed and leave what was written before", (t) => {
  const cases = [
    {
      why: "a page whose browser code does not bundle: the route and esbuild's locations",
      files: { "app/page.tsx": "export default function Page() {\n  return <main><p>unclosed</main>;\n}\n" },
      stderr: () =>
        "Error: build failed\n\nCaused by:\n" +
        "    client bundle failed for /: TOL1300 Build failed with 3 errors:\n" +
        '    app/page.tsx:2:28: ERROR: Unexpected closing "main" tag does not match opening "p" tag\n' +
        '    app/page.tsx:3:0: ERROR: The character "}" is not valid inside a JSX element\n' +
        '    app/page.tsx:4:0: ERROR: Unexpected end of file before a closing "main" tag\n',
      left: ["manifest.json", "server/app/page.tsx"],
    },
    {
      why: "an old output that is not a directory cannot be cleaned",
      files: { "app/page.tsx": page("home"), ".tolvek": "a file" },
      stderr: (root) =>
        `Error: build failed\n\nCaused by:\n    0: failed to clean ${root}/.tolvek\n    1: Not a directory (os error 20)\n`,
      left: null,
    },
    {
      why: "an output directory that cannot be created: the operating system's error",
      files: { "app/page.tsx": page("home") },
      readOnlyRoot: true,
      stderr: () => "Error: build failed\n\nCaused by:\n    Permission denied (os error 13)\n",
      left: undefined,
    },
  ];
  for (const c of cases) {
    // The read-only case fails before any renderer runs, so it needs no packages and can live
    // (with a copy of the binary) in the system's temporary folder, where any user may enter.
    const project = makeProject(c.files, { inRepo: !c.readOnlyRoot });
    t.after(project.cleanup);
    let result;
    if (c.readOnlyRoot) {
      // Read-only for everyone; root ignores modes, so then the build runs as nobody.
      chmodSync(project.root, 0o555);
      const args = ["build", "--root", project.root];
      if (process.getuid() === 0) {
        const bin = mkdtempSync(join(tmpdir(), "tolvek-bin-"));
        t.after(() => rmSync(bin, { recursive: true, force: true }));
        chmodSync(bin, 0o755);
        copyFileSync(tolvekBin, join(bin, "tolvek"));
        result = spawnSync("setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups", join(bin, "tolvek"), ...args], {
          cwd: tmpdir(),
          encoding: "utf8",
        });
      } else {
        result = spawnSync(tolvekBin, args, { cwd: tmpdir(), encoding: "utf8" });
      }
      chmodSync(project.root, 0o755);
    } else {
      result = build(["--root", project.root]);
    }
    assert.equal(result.stderr, c.stderr(project.root), c.why);
    assert.equal(result.status, 1, c.why);
    const out = join(project.root, ".tolvek");
    if (c.left === undefined) assert.equal(existsSync(out), false, c.why);
    else if (c.left !== null) assert.deepEqual(tree(out), c.left, c.why);
  }
});

test("the example app passes test:parity, and bench times the real build", (t) => {
  const app = copyApp(join(repoRoot, "examples/demo"));
  t.after(() => removeApp(app));

  const parity = tolvek(["test:parity", "--root", app], { cwd: repoRoot });
  assert.equal(parity.status, 0, parity.stderr);
  const lines = parity.stdout.trimEnd().split("\n");
  assert.equal(lines.at(-1), "Parity passed for 9 routes");
  assert.equal(lines.filter((line) => line.startsWith("PASS ")).length, 9, parity.stdout);

  const bench = tolvek(["bench", "--root", app, "--samples", "1", "--json"], { cwd: repoRoot });
  assert.equal(bench.status, 0, bench.stderr);
  // The build's own lines (its log record, then "Built ...") come first, then the report.
  const report = bench.stdout.indexOf("[");
  assert.ok(bench.stdout.slice(0, report).endsWith(` info tolvek_cli: build complete target=Node routes=9 output=${app}/.tolvek\nBuilt 9 routes into ${app}/.tolvek\n`), bench.stdout);
  const json = JSON.parse(bench.stdout.slice(report));
  assert.deepEqual(json.map((row) => row.name), ["route-discovery", "analyze-validation", "production-build"]);
});

// Warm renderers seen from outside: every request after a save sees the save (sources, the
// project's .env, an installed package, a class name Tailwind must now generate), a broken page
// never harms the next good one, and the pool answers byte for byte what one process per
// request answers.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { repoRoot, tolvek } from "./helpers.mjs";
import { copyApp, removeApp, startServer } from "./server-helpers.mjs";

function write(root, path, content) {
  mkdirSync(dirname(join(root, path)), { recursive: true });
  writeFileSync(join(root, path), content);
}

async function get(url) {
  const response = await fetch(url);
  return { status: response.status, body: await response.text() };
}

test("a request right after a save sees it: page, component class, .env and an installed package", async () => {
  const root = copyApp(join(repoRoot, "examples/demo"));
  write(root, "node_modules/greeting-pkg/package.json", `{"name":"greeting-pkg","version":"1.0.0","main":"index.js"}`);
  write(root, "node_modules/greeting-pkg/index.js", `module.exports = "package one";\n`);
  write(root, ".env", "TOLVEK_PUBLIC_GREETING=env one\n");
  write(
    root,
    "app/fresh/page.tsx",
    `import pkg from "greeting-pkg";
import { Badge } from "../../components/Badge";
const greeting = process.env.TOLVEK_PUBLIC_GREETING;
export default function Page() { return <main><p id="g">{greeting}|{pkg}</p><Badge /></main>; }\n`,
  );
  write(root, "components/Badge.tsx", `export function Badge() { return <b className="text-lime-700">badge one</b>; }\n`);
  const server = await startServer(root);
  try {
    const page = `${server.url}/fresh`;
    let { status, body } = await get(page);
    assert.equal(status, 200, body);
    assert.match(body, /env one<!-- -->\|<!-- -->package one/);
    assert.match(body, /badge one/);
    assert.match(body, /\.text-lime-700\{/);
    assert.doesNotMatch(body, /\.text-fuchsia-800\{/);
    // The second bundle is unchanged, so the server takes it from memory instead of the worker.
    const bundle = `${server.url}/__tolvek/client?path=%2Ffresh`;
    const firstBundle = await get(bundle);
    assert.match(firstBundle.body, /badge one/);
    assert.deepEqual(await get(bundle), firstBundle);

    write(root, "components/Badge.tsx", `export function Badge() { return <b className="text-fuchsia-800">badge two</b>; }\n`);
    assert.match((await get(bundle)).body, /badge two/, "the bundle right after the save has it too");
    ({ body } = await get(page));
    assert.match(body, /badge two/);
    assert.match(body, /\.text-fuchsia-800\{/, "the new class name's rule is in the very next page");
    assert.doesNotMatch(body, /\.text-lime-700\{/);

    write(root, ".env", "TOLVEK_PUBLIC_GREETING=env two\n");
    ({ body } = await get(page));
    assert.match(body, /env two<!-- -->\|/, "a module that read .env when it loaded sees the new value");

    write(root, "node_modules/greeting-pkg/index.js", `module.exports = "package number two";\n`);
    ({ body } = await get(page));
    assert.match(body, /\|<!-- -->package number two/);
  } finally {
    await server.stop();
    removeApp(root);
  }
});

test("a broken page, whatever breaks, never harms the next request for a good one", async () => {
  const root = copyApp(join(repoRoot, "examples/demo"));
  const broken = {
    throws: `export default function Page() { throw new Error("page exploded"); }\n`,
    exits: `export default function Page() { process.exit(7); }\n`,
    "never settles": `export default async function Page() { await new Promise(() => {}); return <p />; }\n`,
    "logs to stdout": `export default function Page() { console.log("chatty"); throw new Error("after a log"); }\n`,
  };
  for (const [name, source] of Object.entries(broken)) write(root, `app/broken-${name.replace(/ /g, "-")}/page.tsx`, source);
  const server = await startServer(root);
  try {
    for (let round = 0; round < 2; round++) {
      for (const name of Object.keys(broken)) {
        const bad = await get(`${server.url}/broken-${name.replace(/ /g, "-")}`);
        assert.equal(bad.status, 500, name);
        if (name === "throws") assert.match(bad.body, /TOL1100: page exploded/);
        if (name === "exits") assert.match(bad.body, /React SSR returned invalid renderer output/);
        if (name === "never settles") assert.match(bad.body, /a promise that can never settle/);
        if (name === "logs to stdout") {
          assert.match(bad.body, /TOL1100: after a log/);
          // The error text only: the source lines shown below it hold the page's own code.
          const errorText = bad.body.slice(0, bad.body.indexOf("</pre>"));
          assert.doesNotMatch(errorText, /chatty/, "a log never reaches the record");
        }
        const good = await get(`${server.url}/blog/hello`);
        assert.equal(good.status, 200, `after ${name}: ${good.body}`);
        assert.match(good.body, /<strong id="slug">hello<\/strong>/);
      }
    }
  } finally {
    await server.stop();
    removeApp(root);
  }
});

test("the pool answers exactly what one process per request answers", async () => {
  const root = copyApp(join(repoRoot, "examples/demo"));
  // The bundle twice: the second answer of a warm worker is the unchanged one kept in memory.
  const bundle = "/__tolvek/client?path=%2Fblog%2Fhello";
  const paths = ["/blog/hello", "/api/hello", bundle, bundle, "/missing-page"];
  const answers = {};
  for (const workers of ["0", "2"]) {
    const server = await startServer(root, { env: { TOLVEK_RENDER_WORKERS: workers } });
    try {
      answers[workers] = [];
      for (const path of paths) answers[workers].push(await get(server.url + path));
    } finally {
      await server.stop();
    }
  }
  removeApp(root);
  for (const [index, path] of paths.entries()) assert.deepEqual(answers["2"][index], answers["0"][index], path);
  assert.ok(readFileSync(join(repoRoot, "packages/tolvek/runtime/worker.mjs")).length > 0);
});

test("production answers a page that depends only on its path and query from its first render, until the next build", async () => {
  const root = copyApp(join(repoRoot, "examples/demo"));
  const stampPage = (label) =>
    `export default function Page() { return <main id="stamp">{"${label} " + Math.random()}</main>; }\n`;
  write(root, "app/stamp/page.tsx", stampPage("one"));
  // `load` may read anything of the request (cookies, headers), so such a page is never reused.
  write(root, "app/loaded/server.ts", "export async function load() { return { at: String(Math.random()) }; }\n");
  write(
    root,
    "app/loaded/page.tsx",
    'export default function Page({ data }: { data: { at: string } }) { return <main id="stamp">{data.at}</main>; }\n',
  );
  const build = () => assert.equal(tolvek(["build", "--root", root], { cwd: repoRoot }).status, 0);
  const stamp = async (url) => {
    const response = await fetch(url);
    const body = await response.text();
    assert.equal(response.status, 200, body);
    return { headers: Object.fromEntries(response.headers), text: /<main id="stamp">([^<]*)<\/main>/.exec(body)[1], body };
  };
  build();
  const kept = await startServer(root, { command: "start" });
  const rendering = await startServer(root, { command: "start", env: { TOLVEK_PAGE_CACHE: "0" } });
  try {
    const first = await stamp(`${kept.url}/stamp`);
    const again = await stamp(`${kept.url}/stamp`);
    assert.equal(again.body, first.body);
    // The first answer streams as it renders; the kept one goes whole (and compressed): only the
    // framing and the coding differ.
    const content = (headers) => {
      const { "transfer-encoding": _t, "content-length": _l, "content-encoding": _e, vary: _v, ...rest } = withoutDate(headers);
      return rest;
    };
    assert.deepEqual(content(again.headers), content(first.headers));
    assert.match(first.text, /^one /);
    // Another query is another request: rendered anew, then kept under its own key.
    const query = await stamp(`${kept.url}/stamp?tab=2`);
    assert.notEqual(query.text, first.text);
    assert.equal((await stamp(`${kept.url}/stamp?tab=2`)).text, query.text);
    assert.notEqual((await stamp(`${kept.url}/loaded`)).text, (await stamp(`${kept.url}/loaded`)).text);
    assert.notEqual((await stamp(`${rendering.url}/stamp`)).text, (await stamp(`${rendering.url}/stamp`)).text);

    write(root, "app/stamp/page.tsx", stampPage("two"));
    build();
    assert.match((await stamp(`${kept.url}/stamp`)).text, /^two /);
  } finally {
    await kept.stop();
    await rendering.stop();
    removeApp(root);
  }
});

function withoutDate(headers) {
  const { date, ...rest } = headers;
  return rest;
}

// Under load a worker is sent its next page or GET route before it has answered the last, and a
// request sent ahead is taken back when the job before it is slow or its client leaves: however
// its job travelled, every request gets its own answer.
test("under load every request gets its own answer, sent ahead to a busy worker or not", async () => {
  const root = copyApp(join(repoRoot, "examples/demo"));
  write(root, "app/api/echo/route.ts", "export function GET(request: Request) { return { n: new URL(request.url).searchParams.get(\"n\") }; }\n");
  // Longer than the time a request sent ahead waits for the job before it.
  write(
    root,
    "app/api/slow/route.ts",
    "export async function GET(request: Request) {\n" +
      "  await new Promise((resolve) => setTimeout(resolve, 60));\n" +
      "  return { n: new URL(request.url).searchParams.get(\"n\") };\n" +
      "}\n",
  );
  write(root, "app/echo/server.ts", "export function load({ searchParams }: { searchParams: Record<string, string> }) { return { n: searchParams.n }; }\n");
  write(root, "app/echo/page.tsx", "export default function Page({ data }: { data: { n: string } }) { return <main id=\"echo\">{data.n}</main>; }\n");
  assert.equal(tolvek(["build", "--root", root], { cwd: repoRoot }).status, 0);
  const server = await startServer(root, { command: "start", env: { TOLVEK_RENDER_WORKERS: "2" } });
  try {
    const ask = async (n) => {
      const kind = n % 10 === 0 ? "slow" : n % 2 === 0 ? "api" : "page";
      const path = kind === "slow" ? `/api/slow?n=${n}` : kind === "api" ? `/api/echo?n=${n}` : `/echo?n=${n}`;
      // Some clients leave at once: their requests may be taken back while sent ahead.
      const leaves = n % 7 === 3;
      try {
        const response = await fetch(server.url + path, leaves ? { signal: AbortSignal.timeout(2) } : {});
        const body = await response.text();
        assert.equal(response.status, 200, `${path}: ${body}`);
        const seen = kind === "page" ? /<main id="echo">([^<]*)<\/main>/.exec(body)?.[1] : JSON.parse(body).n;
        assert.equal(seen, String(n), `${path} was answered for another request: ${body.slice(0, 200)}`);
        return "answered";
      } catch (error) {
        if (leaves && error.name === "TimeoutError") return "left";
        throw error;
      }
    };
    for (let round = 0; round < 3; round++) {
      const outcomes = await Promise.all(Array.from({ length: 120 }, (_, i) => ask(round * 1000 + i)));
      assert.ok(outcomes.filter((outcome) => outcome === "answered").length >= 100, outcomes.join(" "));
    }
  } finally {
    await server.stop();
    removeApp(root);
  }
});

// A static route after a dynamic sibling is never served in manifest order: routes, analyze and
// dev say so on standard error (analyze's JSON report is unchanged), and TOLVEK_ROUTE_ORDER=specific
// lets the server try static segments first.
import assert from "node:assert/strict";
import { test } from "node:test";
import { makeProject, tolvek } from "./helpers.mjs";
import { startServer } from "./server-helpers.mjs";

const page = "export default function Page() { return <main /> }\n";
const files = { "app/blog/[slug]/page.tsx": page, "app/blog/new/page.tsx": page };
const warning =
  "warning: route /blog/new (app/blog/new/page) is never served: /blog/:slug (app/blog/[slug]/page) " +
  "matches all of its paths first; rename one of them, or set TOLVEK_ROUTE_ORDER=specific to try static " +
  "segments before dynamic ones\n";
const specific = { ...process.env, TOLVEK_ROUTE_ORDER: "specific" };

test("routes and analyze warn on stderr about a route that is never served, leaving stdout as it was", (t) => {
  const project = makeProject(files);
  t.after(project.cleanup);
  const report = {
    routes: 2,
    pageRoutes: 2,
    apiRoutes: 0,
    clientModules: 2,
    serverModules: 0,
    diagnostics: [],
  };
  const rows = [
    {
      args: ["routes"],
      stdout: "Page     /blog/:slug              app/blog/[slug]/page\nPage     /blog/new                app/blog/new/page\n",
    },
    { args: ["analyze"], stdout: JSON.stringify(report, null, 2) + "\n" },
  ];
  for (const { args, stdout } of rows) {
    assert.deepEqual(tolvek([...args, "--root", project.root]), { status: 0, stdout, stderr: warning }, args[0]);
    // The specific order serves both routes: nothing to warn about, the same output.
    assert.deepEqual(tolvek([...args, "--root", project.root], { env: specific }), { status: 0, stdout, stderr: "" });
  }
});

test("dev warns about a route that is never served, and TOLVEK_ROUTE_ORDER=specific serves it", async (t) => {
  const project = makeProject(files);
  t.after(project.cleanup);
  const matched = async (server) => (await (await fetch(`${server.url}/__tolvek/trace?path=/blog/new`)).json()).route.id;

  const manifestOrder = await startServer(project.root);
  try {
    // Standard error and standard output are separate pipes: the warning may be read second.
    for (let i = 0; i < 50 && !manifestOrder.logs().includes(warning); i++) await new Promise((r) => setTimeout(r, 20));
    assert.ok(manifestOrder.logs().includes(warning), manifestOrder.logs());
    assert.equal(await matched(manifestOrder), "app/blog/[slug]/page");
  } finally {
    await manifestOrder.stop();
  }

  const specificOrder = await startServer(project.root, { env: { TOLVEK_ROUTE_ORDER: "specific" } });
  try {
    assert.ok(!specificOrder.logs().includes("warning: route"), specificOrder.logs());
    assert.equal(await matched(specificOrder), "app/blog/new/page");
  } finally {
    await specificOrder.stop();
  }
});

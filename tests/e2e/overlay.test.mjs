// The development error page points at the code: the place a failure names, the lines around
// it, and a button that opens the file in the configured editor through a guarded endpoint.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { repoRoot } from "./helpers.mjs";
import { copyApp, removeApp, startServer } from "./server-helpers.mjs";

let app;
let server;
let opened;

before(async () => {
  app = copyApp(join(repoRoot, "examples/demo"));
  mkdirSync(join(app, "app/boom"), { recursive: true });
  writeFileSync(
    join(app, "app/boom/page.tsx"),
    'export default function Boom() {\n  const x = 1;\n  throw new Error("kaboom <here>");\n  return <p>{x}</p>;\n}\n',
  );
  mkdirSync(join(app, "app/broken"), { recursive: true });
  writeFileSync(join(app, "app/broken/page.tsx"), "export default function Broken() {\n  return <p>hi</p\n}\n");
  // A stand-in editor that records the arguments it was started with.
  opened = join(app, "opened.txt");
  const editor = join(app, "fake-editor.sh");
  writeFileSync(editor, `#!/bin/sh\nprintf '%s\\n' "$@" > ${JSON.stringify(opened)}\n`);
  chmodSync(editor, 0o755);
  server = await startServer(app, { env: { TOLVEK_EDITOR: editor, NO_COLOR: "1" } });
});

after(async () => {
  await server?.stop();
  if (app) removeApp(app);
});

test("a thrown error shows its place, the lines around it and an editor button, after the error itself", async () => {
  const response = await fetch(server.url + "/boom");
  assert.equal(response.status, 500);
  const html = await response.text();
  assert.match(html, /<pre>TOL1100: React SSR failed\n/);
  assert.match(html, /kaboom &lt;here&gt;/);
  const section = html.slice(html.indexOf("<section data-tolvek-source>"), html.indexOf("</section>") + 10);
  assert.equal(
    section,
    "<section data-tolvek-source><h2>app/boom/page.tsx:3:9</h2><pre data-tolvek-frame>" +
      "  1 | export default function Boom() {\n" +
      "  2 |   const x = 1;\n" +
      "&gt; 3 |   throw new Error(&quot;kaboom &lt;here&gt;&quot;);\n" +
      "    |         ^\n" +
      "  4 |   return &lt;p&gt;{x}&lt;/p&gt;;\n" +
      "  5 | }\n" +
      '</pre><form method="post" action="/__tolvek/open-in-editor?file=app/boom/page.tsx&amp;line=3&amp;column=9">' +
      '<button type="submit">Open in editor</button></form></section>',
  );
  assert.ok(html.indexOf("</pre>") < html.indexOf("<section data-tolvek-source>"), "the error comes first");
});

test("a syntax error points at esbuild's place, its column counted from 1", async () => {
  const html = await (await fetch(server.url + "/broken")).text();
  assert.match(html, /<h2>app\/broken\/page.tsx:3:1<\/h2>/);
  assert.match(html, /&gt; 3 \| }\n {4}\| \^\n/);
});

test("the editor button's request opens the file; other sites and plain requests are refused", async () => {
  const target = `${server.url}/__tolvek/open-in-editor?file=app%2Fboom%2Fpage.tsx&line=3&column=9`;
  const foreign = await fetch(target, { method: "POST", headers: { origin: "https://evil.example" } });
  assert.equal(foreign.status, 403);
  assert.equal(await foreign.text(), "Cross-origin source request blocked");
  assert.equal((await fetch(target, { method: "POST" })).status, 403);
  assert.equal(existsSync(opened), false);

  const answer = await fetch(target, { method: "POST", headers: { origin: server.url } });
  assert.equal(answer.status, 204);
  // The editor runs on its own: the file may exist before its line is written.
  const written = () => existsSync(opened) && readFileSync(opened, "utf8").endsWith("\n");
  for (let i = 0; i < 250 && !written(); i++) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.match(readFileSync(opened, "utf8"), /\/app\/boom\/page\.tsx\n$/);
});

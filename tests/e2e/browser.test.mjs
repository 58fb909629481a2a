// The example app in a real browser: server HTML, hydration, params, Tailwind, the API route and
// hot reload of styles and components, driven through headless Chromium.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { exampleAppSession, openPage as openPageAt } from "./browser-helpers.mjs";
import { repoRoot } from "./helpers.mjs";
import { copyApp, removeApp, startServer } from "./server-helpers.mjs";

// Debug logs tell which hot-reload updates the server had prepared as the save was seen.
const session = exampleAppSession({ env: { TOLVEK_LOG: "debug" } });
const openPage = (path) => session.open(path);

function edit(relative, change) {
  const file = join(session.app, relative);
  writeFileSync(file, change(readFileSync(file, "utf8")));
}

test("the page content is in the server HTML before any script runs", async () => {
  const response = await fetch(session.server.url + "/");
  assert.equal(response.status, 200);
  assert.equal(response.headers.get("content-type"), "text/html; charset=utf-8");
  const html = await response.text();
  assert.match(html, /^<!DOCTYPE html>/i);
  assert.match(html, /Welcome to Tolvek/);
  assert.match(html, /Clicked <!-- -->0<!-- --> times/);
  assert.match(html, /<link rel="icon" type="image\/png" href="\/tolvek.png">/);
});

test("the home page hydrates: the counter counts, and the console stays clean", async () => {
  const { page, problems } = await openPage("/");
  await page.locator("#counter").click();
  await page.waitForFunction(() => document.querySelector("#counter")?.textContent === "Clicked 1 times");
  await page.locator("#counter").click();
  assert.equal(await page.locator("#counter").textContent(), "Clicked 2 times");
  assert.deepEqual(problems, []);
  await page.close();
});

test("route parameters reach the page on the server and after hydration", async () => {
  const { page, problems } = await openPage("/blog/hello-world");
  assert.equal(await page.locator("#slug").textContent(), "hello-world");
  const { page: docs, problems: docsProblems } = await openPage("/docs/getting-started");
  assert.match(await docs.locator("#doc-path").textContent(), /getting-started/);
  assert.deepEqual(problems, []);
  assert.deepEqual(docsProblems, []);
  await page.close();
  await docs.close();
});

test("the query and the server data reach the products page on the server and after hydration", async () => {
  const { page, problems } = await openPage("/products?page=2&tag=a&tag=b");
  assert.equal(await page.locator("#products-page").textContent(), "Page 2 of 3, light theme");
  await page.locator("#show-query").click();
  await page.waitForSelector("#query");
  assert.equal(await page.locator("#query").textContent(), '{"page":"2","tag":["a","b"]}');
  // A cookie set by the JSON API route is read back by the page's server data.
  const answer = await page.evaluate(async () => {
    const response = await fetch("/api/theme", { method: "POST", headers: { "content-type": "application/json" }, body: '{"theme":"dark"}' });
    return response.json();
  });
  assert.deepEqual(answer, { theme: "dark", previous: "light" });
  await page.locator("#next").click();
  await page.waitForURL("**/products?page=3");
  assert.equal(await page.locator("#products-page").textContent(), "Page 3 of 3, dark theme");
  assert.deepEqual(problems, []);
  await page.close();
});

test("Tailwind styles from app/globals.css apply", async () => {
  const { page, problems } = await openPage("/about");
  const color = await page.locator("#about-title").evaluate((el) => getComputedStyle(el).color);
  assert.equal(color, "rgb(79, 70, 229)");
  const padding = await page.locator("main").evaluate((el) => getComputedStyle(el).paddingTop);
  assert.equal(padding, "24px");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a CSS Module styles its component under a scoped name, on the pages that import it only", async () => {
  const { page, problems } = await openPage("/blog/hello-world");
  const badge = page.locator("#post-badge");
  assert.match(await badge.getAttribute("class"), /^post_badge_[0-9a-f]{6}_badge$/);
  assert.equal(await badge.evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(254, 243, 199)");
  // The browser bundle gave the same name as the server, or hydration would have complained.
  assert.deepEqual(problems, []);
  const home = await (await fetch(session.server.url + "/")).text();
  assert.doesNotMatch(home, /post_badge_/);
  // Editing the module swaps its rules in place, under the same scoped name.
  await page.evaluate(() => {
    window.__notReloaded = true;
  });
  edit("components/post-badge.module.css", (css) => css.replace("rgb(254, 243, 199)", "rgb(1, 2, 3)"));
  await page.waitForFunction(
    () => getComputedStyle(document.querySelector("#post-badge")).backgroundColor === "rgb(1, 2, 3)",
    null,
    { timeout: 15000 },
  );
  assert.equal(await page.evaluate(() => window.__notReloaded), true);
  await page.close();
});

test("the API route answers JSON", async () => {
  const response = await fetch(session.server.url + "/api/hello");
  assert.equal(response.status, 200);
  assert.equal(response.headers.get("content-type"), "application/json");
  assert.equal(response.headers.get("x-content-type-options"), "nosniff");
  assert.deepEqual(await response.json(), { message: "Hello from the API" });
});

test("editing app/globals.css swaps the styles without reloading the page", async () => {
  const { page, problems, requests } = await openPage("/guestbook");
  await page.locator("input[name=message]").fill("kept across the style swap");
  await page.evaluate(() => {
    window.__notReloaded = true;
  });
  const seen = requests.length;
  edit("app/globals.css", (css) => css + "\nbody { background-color: rgb(1, 2, 3); }\n");
  await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === "rgb(1, 2, 3)", null, {
    timeout: 15000,
  });
  // The styles come alone: the page is not fetched (rendered) again for them. A save the kernel
  // reports twice asks twice.
  assert.deepEqual([...new Set(requests.slice(seen))], [session.server.url + "/__tolvek/styles?path=%2Fguestbook"]);
  assert.equal(await page.evaluate(() => window.__notReloaded), true);
  assert.equal(await page.locator("input[name=message]").inputValue(), "kept across the style swap");
  assert.deepEqual(problems, []);
  await page.close();
});

// Each row edits one file the open page depends on and waits for the page to show the new text.
const liveEdits = [
  // The page module itself: its component updates in place.
  { what: "a page's text", slug: "live", file: "app/blog/[slug]/page.tsx", selector: "h1", from: "Blog post", to: "Blog article" },
  // A folder outside app/, components/, server/ and public/ is watched once the app imports from it.
  {
    what: "a module the page imports from outside the app folders (lib/)",
    slug: "lib",
    file: "lib/posts.ts",
    selector: "#tagline",
    from: "Notes from the tolvek team",
    to: "Fresh notes",
  },
];
for (const { what, slug, file, selector, from, to } of liveEdits) {
  test(`editing ${what} updates the open page`, async () => {
    const { page, problems } = await openPage(`/blog/${slug}`);
    assert.equal(await page.locator(selector).textContent(), from);
    edit(file, (source) => source.replace(from, to));
    await page.waitForFunction(([s, text]) => document.querySelector(s)?.textContent === text, [selector, to], {
      timeout: 15000,
    });
    assert.equal(await page.locator("#slug").textContent(), slug);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("the guestbook signs with JavaScript through the action, without reloading", async () => {
  const { page, problems } = await openPage("/guestbook");
  // Hydrated once React has attached itself to the form; a click before that would post natively.
  await page.waitForFunction(() => Object.keys(document.querySelector("form")).some((key) => key.startsWith("__react")));
  await page.evaluate(() => {
    window.__notReloaded = true;
  });
  await page.locator("input[name=name]").fill("Ada");
  await page.locator("input[name=message]").fill("signed from script");
  await page.locator("button[type=submit]").click();
  await page.waitForFunction(() => document.querySelector("#entries")?.textContent.includes("Ada: signed from script"));
  assert.equal(await page.evaluate(() => window.__notReloaded), true);
  assert.equal(await page.locator("input[name=message]").inputValue(), "", "the form is cleared");
  assert.deepEqual(problems, []);
  await page.close();
});

test("the guestbook signs without JavaScript: the form posts and is sent back to the page", async () => {
  const context = await session.browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(session.server.url + "/guestbook");
  await page.locator("input[name=name]").fill("Linus");
  await page.locator("input[name=message]").fill("signed by a plain form");
  const [response] = await Promise.all([page.waitForNavigation(), page.locator("button[type=submit]").click()]);
  assert.equal(new URL(response.url()).pathname, "/guestbook");
  assert.equal(response.request().redirectedFrom()?.method(), "POST");
  assert.match(await page.locator("#entries").textContent(), /Linus: signed by a plain form/);
  await context.close();
});

test("the 61st call of an action within a minute is refused with 429", async () => {
  const { page } = await openPage("/guestbook");
  // One client of its own (the loopback peer is a trusted proxy), so other tests' calls do not count.
  const statuses = await page.evaluate(async () => {
    const call = () =>
      fetch("/__tolvek/action?path=/guestbook&name=sign", {
        method: "POST",
        headers: { "content-type": "application/json", "x-forwarded-for": "203.0.113.61" },
        body: JSON.stringify({ message: "" }),
      }).then((response) => response.status);
    const seen = [];
    for (let batch = 0; batch < 15; batch++) seen.push(...(await Promise.all([call(), call(), call(), call()])));
    seen.push(await call());
    return seen;
  });
  assert.equal(statuses.length, 61);
  assert.deepEqual(statuses.slice(0, 60), Array(60).fill(400), "an empty message is the action's own 400");
  assert.equal(statuses[60], 429);
  await page.close();
});

test("a page whose server restarted connects again and reloads", async (t) => {
  // Inside the repository, so that React resolves from the workspace.
  const project = copyApp(join(repoRoot, "examples/demo"));
  t.after(() => removeApp(project));
  const first = await startServer(project);
  const { page } = await openPageAt(session.browser, first.url + "/");
  await page.evaluate(() => {
    window.__beforeRestart = true;
  });
  await first.stop();
  const second = await startServer(project, { port: first.port });
  t.after(() => second.stop());
  await page.waitForFunction(() => window.__beforeRestart === undefined && document.querySelector("#counter") !== null, null, {
    timeout: 15000,
  });
  await page.close();
});


// An edit that breaks an open page shows the failure over it; the fix then updates the page in
// place. Only a page loaded while the app is broken gets the error page itself.
test("a syntax error shows the error over the open page, whose state survives the break and the fix", async () => {
  const file = "app/page.tsx";
  const original = readFileSync(join(session.app, file), "utf8");
  const { page, problems } = await openPage("/");
  try {
    for (let click = 0; click < 3; click++) await page.locator("#counter").click();
    await page.waitForFunction(() => document.querySelector("#counter")?.textContent === "Clicked 3 times");
    await page.evaluate(() => (globalThis.__beforeBreak = true));
    edit(file, (source) => source.replace("return (", "return ((("));
    await page.waitForSelector("#tolvek-error-overlay [data-tolvek-source]", { timeout: 15000 });
    assert.equal(await page.locator("#tolvek-error-overlay h1").textContent(), "Tolvek Error");
    assert.match(await page.locator("#tolvek-error-overlay pre").first().textContent(), /^TOL1100: React SSR failed\n/);
    // Below the error: the place esbuild names (the unbalanced parenthesis shows at the closing
    // one), and the lines around it with that line marked and a caret under the column.
    const closing = original.split("\n").indexOf("  );") + 1;
    assert.equal(await page.locator("#tolvek-error-overlay [data-tolvek-source] h2").textContent(), `app/page.tsx:${closing}:4`);
    assert.match(await page.locator("#tolvek-error-overlay pre[data-tolvek-frame]").textContent(), new RegExp(`> ${closing} \\|   \\);\n +\\|    \\^\n`));
    assert.equal(await page.locator("#counter").textContent(), "Clicked 3 times", "the live page stays under the overlay");
    // A page loaded now is the error page itself.
    const fresh = await fetch(session.server.url + "/");
    assert.equal(fresh.status, 500);
    assert.match(await fresh.text(), /<h1>Tolvek Error<\/h1>/);
    writeFileSync(join(session.app, file), original);
    await page.waitForFunction(() => document.querySelector("#tolvek-error-overlay") === null, null, { timeout: 15000 });
    await page.locator("#counter").click();
    await page.waitForFunction(() => document.querySelector("#counter")?.textContent === "Clicked 4 times");
    assert.equal(await page.evaluate(() => globalThis.__beforeBreak), true, "the page was not reloaded");
    // The failed bundle's 500 is the only console problem.
    assert.deepEqual(problems.filter((text) => !text.includes("500 (Internal Server Error)")), []);
  } finally {
    writeFileSync(join(session.app, file), original);
    await page.close();
  }
});

test("a component that starts throwing shows the overlay over the open page, and its fix updates the page in place", async () => {
  const file = join(session.app, "components/Counter.tsx");
  const original = readFileSync(file, "utf8");
  const { page } = await openPage("/");
  try {
    await page.locator("#counter").click();
    await page.evaluate(() => (globalThis.__beforeBreak = true));
    edit("components/Counter.tsx", (source) => source.replace("  return (", '  if (count > 0) throw new Error("counted too far");\n  return ('));
    await page.waitForSelector("#tolvek-error-overlay", { timeout: 15000 });
    assert.match(await page.locator("#tolvek-error-overlay pre").first().textContent(), /^Error: counted too far\n/);
    writeFileSync(file, original);
    await page.waitForFunction(() => document.querySelector("#tolvek-error-overlay") === null && document.querySelector("#counter") !== null, null, {
      timeout: 15000,
    });
    // React mounts the tree that failed afresh, so the component that threw starts over.
    assert.equal(await page.locator("#counter").textContent(), "Clicked 0 times");
    assert.equal(await page.evaluate(() => globalThis.__beforeBreak), true, "the page was not reloaded");
  } finally {
    writeFileSync(file, original);
    await page.close();
  }
});

test("an error thrown in an effect shows the error overlay instead of a blank page", async () => {
  const file = join(session.app, "app/effect-error/page.tsx");
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(
    file,
    `import { useEffect } from "react";
export default function EffectError() {
  useEffect(() => {
    throw new Error("the effect failed");
  }, []);
  return <main id="effect">renders first</main>;
}
`,
  );
  const page = await session.browser.newPage();
  await page.goto(session.server.url + "/effect-error");
  await page.waitForSelector("#tolvek-error-overlay", { timeout: 15000 });
  const text = await page.locator("#tolvek-error-overlay").textContent();
  assert.match(text, /Error: the effect failed/);
  assert.match(text, /Fix the code and save/);
  await page.close();
});

test("the browser overlay shows the source lines of a script with an inline source map, and opens the editor", async () => {
  // A same-origin script built with an inline source map, as development bundles carry one: the
  // overlay maps the throwing frame to components/thrower.ts and asks the server for its lines.
  writeFileSync(
    join(session.app, "components/thrower.ts"),
    'export function explode(reason: string): never {\n  const message: string = `exploded ${reason}`;\n  throw new Error(message);\n}\n',
  );
  const built = await createRequire(import.meta.url)("esbuild").build({
    entryPoints: [join(session.app, "components/thrower.ts")],
    bundle: true,
    write: false,
    format: "esm",
    sourcemap: "inline",
    outfile: join(session.app, "thrower.js"),  // sources relative to the project root
  });
  writeFileSync(join(session.app, "public/thrower.js"), built.outputFiles[0].text);
  const file = join(session.app, "app/mapped-error/page.tsx");
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(
    file,
    `import { useEffect, useState } from "react";
const thrower = "/thrower.js";
export default function MappedError() {
  const [explode, setExplode] = useState<null | ((reason: string) => never)>(null);
  useEffect(() => {
    import(thrower).then((module) => setExplode(() => module.explode));
  }, []);
  if (explode !== null) explode("after hydration");
  return <main id="mapped">renders first</main>;
}
`,
  );
  const page = await session.browser.newPage();
  await page.goto(session.server.url + "/mapped-error");
  await page.waitForSelector("#tolvek-error-overlay [data-tolvek-source]", { timeout: 15000 });
  assert.match(await page.locator("#tolvek-error-overlay pre").first().textContent(), /Error: exploded after hydration/);
  assert.equal(await page.locator("#tolvek-error-overlay [data-tolvek-source] h2").textContent(), "components/thrower.ts:3:9");
  assert.equal(
    await page.locator("#tolvek-error-overlay pre[data-tolvek-frame]").textContent(),
    "  1 | export function explode(reason: string): never {\n" +
      "  2 |   const message: string = `exploded ${reason}`;\n" +
      "> 3 |   throw new Error(message);\n" +
      "    |         ^\n" +
      "  4 | }\n",
  );
  // The button asks the editor endpoint from the page itself: same origin, so it is not refused.
  const answer = page.waitForResponse((response) => response.url().includes("/__tolvek/open-in-editor"));
  await page.locator("#tolvek-error-overlay [data-tolvek-source] button").click();
  assert.notEqual((await answer).status(), 403);
  await page.close();
});

// Fast Refresh: a component module edited in place keeps the state of mounted components; a
// module that exports something besides components mounts the page afresh, since its other
// exports may live on in code that does not re-render.
test("editing a component keeps its state (Fast Refresh); a module with other exports remounts", async () => {
  const file = join(session.app, "components/Counter.tsx");
  const original = readFileSync(file, "utf8");
  const { page, problems } = await openPage("/");
  try {
    for (let click = 0; click < 3; click++) await page.locator("#counter").click();
    await page.waitForFunction(() => document.querySelector("#counter")?.textContent === "Clicked 3 times");
    await page.evaluate(() => (globalThis.__beforeRefresh = true));
    edit("components/Counter.tsx", (source) => source.replace("Clicked {count} times", "Pressed {count} times"));
    await page.waitForFunction(() => document.querySelector("#counter")?.textContent === "Pressed 3 times", null, {
      timeout: 15000,
    });
    assert.equal(await page.evaluate(() => globalThis.__beforeRefresh), true, "the page was not reloaded");

    edit("components/Counter.tsx", (source) =>
      `export const unit = "times";\n${source.replace("Pressed {count} times", "Tapped {count} {unit}")}`,
    );
    await page.waitForFunction(() => document.querySelector("#counter")?.textContent === "Tapped 0 times", null, {
      timeout: 15000,
    });
    assert.equal(await page.evaluate(() => globalThis.__beforeRefresh), true, "the page was not reloaded");
    assert.deepEqual(problems, []);
  } finally {
    writeFileSync(file, original);
    await page.close();
  }
});

// A save runs again only the saved module: the update the page fetches holds that module's code
// and takes the modules it imports from the page as they are, and no whole bundle follows.
test("a component save fetches an update of the saved module alone, which Fast Refresh applies in place", async () => {
  const counter = join(session.app, "components/Counter.tsx");
  const home = join(session.app, "app/page.tsx");
  const originals = [counter, home].map((file) => [file, readFileSync(file, "utf8")]);
  const { page, problems, requests } = await openPage("/");
  const bundles = () => requests.filter((url) => url.includes("/__tolvek/client?"));
  try {
    for (let click = 0; click < 2; click++) await page.locator("#counter").click();
    await page.waitForFunction(() => document.querySelector("#counter")?.textContent === "Clicked 2 times");
    const loaded = bundles().length;
    const logged = (line) => session.server.logs().split(line).length - 1;
    const takenBefore = logged("prepared update taken");
    const asideBefore = logged("prepared update left aside");
    const saved = async (relative, change) => {
      const answer = page.waitForResponse((response) => response.url().includes("&update="));
      edit(relative, change);
      return (await answer).text();
    };

    const counterUpdate = await saved("components/Counter.tsx", (source) => source.replace("Clicked {count} times", "Pushed {count} times"));
    await page.waitForFunction(() => document.querySelector("#counter")?.textContent === "Pushed 2 times", null, { timeout: 15000 });
    assert.match(counterUpdate, /Pushed/);
    assert.doesNotMatch(counterUpdate, /Welcome to Tolvek/, "the page's module is not in the update");

    const homeUpdate = await saved("app/page.tsx", (source) => source.replace("Welcome to Tolvek", "Welcome back"));
    await page.waitForFunction(() => document.querySelector("h1")?.textContent === "Welcome back", null, { timeout: 15000 });
    assert.doesNotMatch(homeUpdate, /setCount/, "the counter's module is taken from the page");
    assert.equal(await page.locator("#counter").textContent(), "Pushed 2 times", "the counter kept its state");

    // Only the two updates were fetched: no whole bundle after either. The server had started
    // building each as it saw the save, and the page's request took what it built, unless the
    // watcher delivered the save in two parts (the write seen twice): then what was built from
    // the first part is left aside, since it may have read the file half written, and the request
    // builds the update itself.
    const fetched = bundles().slice(loaded);
    assert.equal(fetched.length, 2, fetched.join("\n"));
    assert.ok(fetched.every((url) => url.includes("&update=")), fetched.join("\n"));
    const taken = logged("prepared update taken") - takenBefore;
    const aside = logged("prepared update left aside") - asideBefore;
    assert.ok(taken >= 1 && taken + aside >= 2, session.server.logs().slice(-3000));
    assert.deepEqual(problems, []);
  } finally {
    for (const [file, text] of originals) writeFileSync(file, text);
    await page.close();
  }
});

test("the error overlay names the original file and line of a throw, through the bundle's source map", async () => {
  const file = join(session.app, "app/mapped-effect/page.tsx");
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(
    file,
    `import { useEffect } from "react";

type Reason = { text: string };

export default function MappedError() {
  useEffect(() => {
    const reason: Reason = { text: "mapped effect failure" };
    throw new Error(reason.text);
  }, []);
  return <main>renders first</main>;
}
`,
  );
  const page = await session.browser.newPage();
  try {
    await page.goto(session.server.url + "/mapped-effect");
    await page.waitForFunction(
      () => document.querySelector("#tolvek-error-overlay")?.textContent.includes("app/mapped-effect/page.tsx:8:11"),
      null,
      { timeout: 15000 },
    );
    const text = await page.locator("#tolvek-error-overlay").textContent();
    assert.match(text, /Error: mapped effect failure/);
    assert.ok(!text.includes("/__tolvek/client?"), text);
  } finally {
    await page.close();
  }
});

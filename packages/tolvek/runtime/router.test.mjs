// The parts of client-side navigation that need no browser: the base path rules, how long a
// kept navigation answer may be used, and Link as rendered on the server (a plain link).
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { afterEach, test } from "node:test";
import { answerUsable, PREFETCH_FRESH_MS, routeHint } from "./router.mjs";

const require = createRequire(import.meta.url);
const client = require("../client.cjs");

afterEach(() => {
  delete globalThis.__TOLVEK_BASE_PATH__;
});

test("the base path goes in front of absolute paths of this site only, and comes off browser paths", () => {
  const rows = [
    // [why, base, href, withBasePath(href)]
    ["no base path leaves every href alone", undefined, "/blog", "/blog"],
    ["an empty base path counts as none", "", "/blog", "/blog"],
    ["an absolute path gets it", "/docs", "/blog?x=1", "/docs/blog?x=1"],
    ["a trailing slash of the base is dropped", "/docs/", "/", "/docs/"],
    ["a protocol-relative URL names another host", "/docs", "//example.com/x", "//example.com/x"],
    ["a relative href is the browser's to resolve", "/docs", "next", "next"],
    ["an absolute URL is left alone", "/docs", "https://example.com/", "https://example.com/"],
    ["a base path that is not text is ignored", 42, "/blog", "/blog"],
  ];
  for (const [why, base, href, expected] of rows) {
    globalThis.__TOLVEK_BASE_PATH__ = base;
    assert.equal(client.withBasePath(href), expected, why);
  }
  globalThis.__TOLVEK_BASE_PATH__ = "/docs";
  assert.deepEqual(
    ["/docs", "/docs/", "/docs/blog", "/docsx/blog", "/blog"].map(client.appPath),
    ["/", "/", "/blog", "/docsx/blog", "/blog"],
  );
});

test("a kept answer with load() data is used only while a prefetch of it is fresh", () => {
  const withData = { kind: "page", pageData: { data: 1 } };
  const withoutData = { kind: "page", pageData: null };
  const rows = [
    // [why, kept, age in ms, usable]
    ["prefetched just now", { answer: withData, prefetched: true }, 0, true],
    ["prefetched almost 30 s ago", { answer: withData, prefetched: true }, PREFETCH_FRESH_MS - 1, true],
    ["prefetched 30 s ago", { answer: withData, prefetched: true }, PREFETCH_FRESH_MS, false],
    ["fetched by a navigation a moment ago (back and forward fetch again)", { answer: withData, prefetched: false }, 1, false],
    ["no load(): nothing goes stale", { answer: withoutData, prefetched: false }, 10 * PREFETCH_FRESH_MS, true],
    ["no load(), prefetched long ago", { answer: withoutData, prefetched: true }, 10 * PREFETCH_FRESH_MS, true],
  ];
  for (const [why, kept, age, expected] of rows) {
    assert.equal(answerUsable({ ...kept, at: 1_000_000 }, 1_000_000 + age), expected, why);
  }
});

test("what a route answer tells a navigation ahead of its navigate answer", () => {
  const page = { kind: "page", route: "/three/:id", params: { id: "7" }, script: "/__tolvek/client/a.js" };
  const rows = [
    // [why, answer, hint]
    ["a page, its chunks kept", { ...page, preload: ["/__tolvek/client/b.js"] }, { ...page, preload: ["/__tolvek/client/b.js"] }],
    ["chunk addresses that are not text are dropped", { ...page, preload: ["/c.js", 7, null] }, { ...page, preload: ["/c.js"] }],
    ["no preload list: no chunks", page, { ...page, preload: [] }],
    ["no route: known not to be a page", { kind: "not-found" }, null],
    ["an API route: known not to be a page", { kind: "document" }, null],
    ["an error says nothing: the click asks again", { kind: "error", status: 400 }, undefined],
    ["a page without a bundle address is garbage", { kind: "page", route: "/" }, undefined],
    ["no answer at all", undefined, undefined],
    ["not an object", "page", undefined],
  ];
  for (const [why, answer, hint] of rows) assert.deepEqual(routeHint(answer), hint, why);
});

test("without a router, Link renders a plain link (base path in front) and the hooks read the server's location", async () => {
  const React = require("react");
  const { renderToStaticMarkup } = require("react-dom/server");
  globalThis.__TOLVEK_BASE_PATH__ = "/docs";
  const { AsyncLocalStorage } = await import("node:async_hooks");
  globalThis.__TOLVEK_SERVER_LOCATION__ ??= new AsyncLocalStorage();
  function Where() {
    const params = client.useParams();
    return React.createElement("p", null, `${client.usePathname()} ${client.useSearchParams().get("q")} ${params.id}`);
  }
  const where = { pathname: "/items/7", search: "?q=tea", searchParams: new URLSearchParams("?q=tea"), params: { id: "7" } };
  const html = globalThis.__TOLVEK_SERVER_LOCATION__.run(where, () =>
    renderToStaticMarkup(
      React.createElement(React.Fragment, null,
        React.createElement(client.Link, { href: "/items/8", prefetch: true, replace: true, className: "next" }, "Next"),
        React.createElement(Where)),
    ),
  );
  assert.equal(html, '<a class="next" href="/docs/items/8">Next</a><p>/items/7 tea 7</p>');
});

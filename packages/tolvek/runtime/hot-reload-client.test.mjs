import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, test } from "node:test";
import vm from "node:vm";

// The script a development page runs, assembled from the file's parts as the server assembles
// its element: the handlers, one way of connecting, the end.
function clientScript(connect) {
  const parts = {};
  let current = null;
  for (const line of readFileSync(new URL("./hot-reload-client.js", import.meta.url), "utf8").split(/(?<=\n)/)) {
    const marker = /^\/\/ @part (\S+)\n?$/.exec(line);
    if (marker !== null) parts[(current = marker[1])] = "";
    else if (current !== null) parts[current] += line;
  }
  return parts.handlers + parts[connect] + parts.end;
}

// A page at http://localhost:3000/blog/a%20b with fakes of what the client touches. `answers`
// maps a fetched address to what it answers, `{ status, body }` or an Error the fetch rejects
// with; an address it does not name answers 404. `page.overlay` is the overlay element while it
// is in the page: `shown` holds the fetched <main>'s content, `forms` its editor forms.
function openPage(connect, { answers = {}, errorPage = false, reloadOnFailure = false, registry = false } = {}) {
  const page = { reloads: 0, sockets: [], timers: [], appended: [], fetches: [], styles: ["current"], overlay: null };
  const style = (name) => ({
    name,
    replaceWith: (next) => (page.styles = [next.name]),
    set textContent(text) {
      page.styles = [text];
    },
  });
  class FakeWebSocket {
    constructor(address) {
      this.address = address;
      this.listeners = {};
      page.sockets.push(this);
    }
    addEventListener(type, listener) {
      this.listeners[type] = listener;
    }
    emit(type, data) {
      this.listeners[type]?.({ data });
    }
  }
  const context = {
    location: { protocol: "http:", host: "localhost:3000", href: "http://localhost:3000/blog/a%20b", pathname: "/blog/a%20b", reload: () => page.reloads++ },
    WebSocket: FakeWebSocket,
    fetch: async (url, options) => {
      page.fetches.push(options === undefined ? url : options.method ? `${options.method} ${url}` : `${url} (accept: ${options.headers.accept})`);
      const answer = answers[url] ?? { status: 404, body: "Route not found" };
      if (answer instanceof Error) throw answer;
      return { status: answer.status, ok: answer.status === 200, text: async () => answer.body };
    },
    DOMParser: class {
      parseFromString(html) {
        const name = /<style data-tolvek-css>(.*?)<\/style>/.exec(html)?.[1];
        const main = /<main>(.*?)<\/main>/.exec(html)?.[1];
        return {
          querySelector: (selector) =>
            selector === "style[data-tolvek-css]" && name !== undefined ? style(name)
            : selector === "main" && main !== undefined ? { childNodes: [main] }
            : null,
        };
      }
    },
    document: {
      querySelector: (selector) => (selector === "style[data-tolvek-css]" ? style(page.styles[0]) : null),
      getElementById: (id) => (id === "tolvek-error-overlay" ? page.overlay : null),
      createElement: (tag) => ({
        tag,
        style: {},
        setAttribute() {},
        replaceChildren(...nodes) {
          this.shown = nodes.join("");
          this.forms = this.shown.includes("<form") ? [{ action: "/__tolvek/open-in-editor?file=x", addEventListener: (type, listener) => (this.submit = listener) }] : [];
        },
        querySelectorAll(selector) {
          return selector === "form" ? this.forms : [];
        },
        remove() {
          page.overlay = null;
        },
      }),
      body: { appendChild: (element) => (element.id === "tolvek-error-overlay" ? (page.overlay = element) : page.appended.push(element)) },
    },
    setTimeout: (run, pause) => page.timers.push({ run, pause }),
    Date: { now: () => 1234 },
    encodeURIComponent,
    JSON,
    Math,
    globalThis: {
      ...(errorPage ? { __TOLVEK_ERROR_PAGE__: true } : {}),
      ...(reloadOnFailure ? { __TOLVEK_HMR_RELOAD_ON_FAILURE__: true } : {}),
      ...(registry ? { __TOLVEK_MODULES__: new Map([["components/A.tsx", {}], ["app/page.tsx", {}]]) } : {}),
    },
  };
  page.context = context;
  vm.runInNewContext(clientScript(connect), context);
  return page;
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

describe("hot-reload-client", () => {
  const styles = "/__tolvek/styles?path=%2Fblog%2Fa%2520b";
  const href = "http://localhost:3000/blog/a%20b";
  const pageItself = `${href} (accept: text/html)`;
  const failure = "<h1>Tolvek Error</h1><pre>TOL1100: React SSR failed</pre>";
  const errorPageAnswer = { status: 500, body: `<main>${failure}</main><script>globalThis.__TOLVEK_ERROR_PAGE__ = true;</script>` };
  const messages = [
    { why: "a style update sets the style element's text to the page's styles fetched alone", type: "css-update", answers: { [styles]: { status: 200, body: "fresh" } }, styles: ["fresh"], fetches: [styles], reloads: 0 },
    { why: "styles that fail to build show the page's failure over it", type: "css-update", answers: { [styles]: { status: 500, body: "TOL1100" }, [href]: errorPageAnswer }, styles: ["current"], fetches: [styles, pageItself], reloads: 0, overlay: failure },
    { why: "without the styles endpoint (TOLVEK_HMR_STYLES=page) the style element of the page fetched again is swapped in", type: "css-update", answers: { "http://localhost:3000/blog/a%20b": { status: 200, body: "<style data-tolvek-css>fresh</style>" } }, styles: ["fresh"], fetches: [styles, pageItself], reloads: 0 },
    { why: "a page fetched again without a style element cannot be swapped in: reload", type: "css-update", answers: { "http://localhost:3000/blog/a%20b": { status: 200, body: "<p>no styles</p>" } }, styles: ["current"], fetches: [styles, pageItself], reloads: 1 },
    { why: "a failed fetch reloads", type: "css-update", answers: { [styles]: new Error("offline") }, styles: ["current"], fetches: [styles], reloads: 1 },
    { why: "a component update loads a fresh bundle of this path", type: "component-update", appended: 1, reloads: 0 },
    { why: "anything else reloads", type: "full-reload", reloads: 1 },
    { why: "an error page reloads on any message: the change may be its fix", type: "css-update", errorPage: true, reloads: 1 },
  ];
  for (const row of messages) {
    test(row.why, async () => {
      const page = openPage("connect-again", row);
      page.sockets[0].emit("message", JSON.stringify({ paths: [], type: row.type }));
      await settle();
      assert.equal(page.reloads, row.reloads);
      if (row.styles !== undefined) {
        assert.deepEqual(page.styles, row.styles);
        assert.deepEqual(page.fetches, row.fetches);
      }
      assert.equal(page.appended.length, row.appended ?? 0);
      assert.equal(page.overlay?.shown, row.overlay);
      if (row.appended) {
        const [script] = page.appended;
        assert.deepEqual({ type: script.type, src: script.src }, { type: "module", src: "/__tolvek/client?path=%2Fblog%2Fa%2520b&t=1234" });
      }
    });
  }

  // Which script a component update loads: an update of the saved files for a page whose modules
  // are in the registry of shared modules, else the whole bundle; an update that cannot apply
  // asks for the whole bundle through the client.
  const bundle = "/__tolvek/client?path=%2Fblog%2Fa%2520b&t=1234";
  const updates = [
    { why: "saved files the page uses: an update of those files", paths: ["/p/components/A.tsx", "/p/app/page.tsx"], registry: true, src: `${bundle}&update=%2Fp%2Fcomponents%2FA.tsx%0A%2Fp%2Fapp%2Fpage.tsx` },
    { why: "a saved file the page does not use (a route handler): the whole bundle", paths: ["/p/components/A.tsx", "/p/app/api/route.ts"], registry: true, src: bundle },
    { why: "a file whose name only ends like a module's: the whole bundle", paths: ["/p/components/XA.tsx"], registry: true, src: bundle },
    { why: "no registry (TOLVEK_SHARED_MODULES=0): the whole bundle", paths: ["/p/components/A.tsx"], registry: false, src: bundle },
    { why: "no saved file named: the whole bundle", paths: [], registry: true, src: bundle },
    { why: "a message without paths: the whole bundle", paths: undefined, registry: true, src: bundle },
  ];
  for (const row of updates) {
    test(`a component update, ${row.why}`, () => {
      const page = openPage("connect-again", { registry: row.registry });
      page.sockets[0].emit("message", JSON.stringify({ paths: row.paths, type: "component-update" }));
      assert.deepEqual(page.appended.map((script) => script.src), [row.src]);
      page.context.globalThis.__TOLVEK_HMR_WHOLE_BUNDLE__();
      assert.deepEqual(page.appended.map((script) => script.src), [row.src, bundle]);
      assert.equal(page.reloads, 0);
    });
  }

  // The style update that follows a component save waits for the component update's script: the
  // two would otherwise compete for the machine while the page waits for the update.
  for (const ends of ["onload", "onerror"]) {
    test(`a style update after a component update is fetched once its script ${ends === "onload" ? "ran" : "failed"}`, async () => {
      const page = openPage("connect-again", { answers: { [styles]: { status: 200, body: "fresh" }, [href]: errorPageAnswer } });
      page.sockets[0].emit("message", JSON.stringify({ paths: [], type: "component-update" }));
      page.sockets[0].emit("message", JSON.stringify({ paths: [], type: "css-update" }));
      await settle();
      assert.deepEqual(page.fetches, []);
      await page.appended[0][ends]();
      await settle();
      assert.ok(page.fetches.includes(styles), page.fetches.join(", "));
      assert.deepEqual(page.styles, ["fresh"]);
      // A later style update alone goes at once.
      page.sockets[0].emit("message", JSON.stringify({ paths: [], type: "css-update" }));
      await settle();
      assert.equal(page.fetches.filter((url) => url === styles).length, 2);
    });
  }

  // A component update whose bundle fails to load: what the page's own address answers decides.
  const failures = [
    { why: "the development error page: its failure shows over the live page, which stays", answer: errorPageAnswer, fetches: [pageItself], reloads: 0, overlay: failure },
    { why: "a page that renders: the failure is the browser's alone, so reload", answer: { status: 200, body: "<main>fine</main>" }, fetches: [pageItself], reloads: 1 },
    { why: "the plain error page (TOLVEK_DEV_ERROR_RELOAD=0) carries no client: reload", answer: { status: 500, body: `<main>${failure}</main>` }, fetches: [pageItself], reloads: 1 },
    { why: "TOLVEK_HMR_OVERLAY=0: reload without asking", answer: errorPageAnswer, reloadOnFailure: true, fetches: [], reloads: 1 },
  ];
  for (const row of failures) {
    test(`a failed component update, ${row.why}`, async () => {
      const page = openPage("connect-again", { answers: { [href]: row.answer }, reloadOnFailure: row.reloadOnFailure });
      page.sockets[0].emit("message", JSON.stringify({ paths: [], type: "component-update" }));
      await page.appended[0].onerror();
      assert.deepEqual({ fetches: page.fetches, reloads: page.reloads, overlay: page.overlay?.shown }, { fetches: row.fetches, reloads: row.reloads, overlay: row.overlay });
    });
  }

  test("the next component update takes the failure away; its editor button posts without leaving the page", async () => {
    const withButton = `${failure}<form method="post" action="/__tolvek/open-in-editor?file=x"><button>Open in editor</button></form>`;
    const page = openPage("connect-again", { answers: { [href]: { ...errorPageAnswer, body: errorPageAnswer.body.replace(failure, withButton) } } });
    page.sockets[0].emit("message", JSON.stringify({ paths: [], type: "component-update" }));
    await page.appended[0].onerror();
    assert.equal(page.overlay.shown, withButton);
    let prevented = false;
    page.overlay.submit({ preventDefault: () => (prevented = true) });
    assert.deepEqual({ prevented, last: page.fetches.at(-1) }, { prevented: true, last: "POST /__tolvek/open-in-editor?file=x" });
    page.sockets[0].emit("message", JSON.stringify({ paths: [], type: "component-update" }));
    assert.deepEqual({ overlay: page.overlay, bundles: page.appended.length, reloads: page.reloads }, { overlay: null, bundles: 2, reloads: 0 });
  });

  test("connects again after a drop with a pause that doubles up to five seconds, and reloads once back", () => {
    const page = openPage("connect-again");
    assert.deepEqual(page.sockets.map((socket) => socket.address), ["ws://localhost:3000/__tolvek/hmr"]);
    page.sockets[0].emit("open");
    assert.equal(page.reloads, 0, "the first connection reloads nothing");
    const pauses = [];
    for (let drop = 0; drop < 7; drop++) {
      page.sockets.at(-1).emit("close");
      const timer = page.timers.shift();
      pauses.push(timer.pause);
      timer.run();
    }
    assert.deepEqual(pauses, [250, 500, 1000, 2000, 4000, 5000, 5000]);
    assert.equal(page.sockets.length, 8);
    page.sockets.at(-1).emit("open");
    assert.equal(page.reloads, 1, "back after a drop: messages may have been missed");
    page.sockets.at(-1).emit("close");
    assert.equal(page.timers.shift().pause, 250, "an open connection starts the pauses afresh");
  });

  test("TOLVEK_HMR_RECONNECT=0's form connects once and stays silent after a drop", () => {
    const page = openPage("connect-once");
    page.sockets[0].emit("close");
    assert.deepEqual({ sockets: page.sockets.length, timers: page.timers.length, reloads: page.reloads }, { sockets: 1, timers: 0, reloads: 0 });
    page.sockets[0].emit("message", JSON.stringify({ paths: [], type: "full-reload" }));
    assert.equal(page.reloads, 1);
  });
});

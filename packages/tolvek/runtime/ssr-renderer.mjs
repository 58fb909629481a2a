// Renders one page of the application on the server with React and prints the SSR record.
//
//   node ssr-renderer.mjs <project root> <app directory> <route file> <page path> <params JSON>
//
// Standard output: {"ok":true,"html":"..."} or {"ok":false,"code":...,"message":...,"stack":...}.
// When the page's modules import CSS Modules (*.module.css), the record also has "css": their
// compiled rules, which the server adds to the page's style element.
// The html is a whole document, starting with <!DOCTYPE html>, when the tree renders <html>
// (normally the root layout), and otherwise the fragment the server places inside <body>.
//
// The request: the page and its layouts receive `searchParams`, the query of the request the
// server received (read from the file named by TOLVEK_REQUEST_FILE; empty without it), and the
// html carries it for the hydration bundle when it is not empty.
//
// Server data: when the page has a neighbour server.ts (or server.js) exporting `load`, the
// page also receives `data`, the awaited result of `load({ params, searchParams, request })`
// after a trip through JSON (so the page sees on the server exactly what its hydration bundle
// sees in the browser), and the html carries that JSON for the bundle. server.ts and what it
// imports stay on the server: the browser bundle never includes them. A `load` that returns a
// Response (`redirect(url)` of tolvek/server) answers the request with it instead of the page:
// the record then has "status", "headers", "body" (and "setCookies"); `notFound()` gives
// {"ok":true,"notFound":true}.
//
// Navigation: for a "navigation" job (the server's navigate endpoint; on the command line,
// TOLVEK_PAGE_MODE=navigation) nothing is
// rendered: the record holds "navigation", {"layouts": the layout files ("app/..." as the page
// bundles name them, outermost first), "searchParams", "pageData": {"data"} or null}, and "css" as for a page;
// `load` runs and answers exactly as for a document.
// Boundaries: the route's loading.tsx, error.tsx and not-found.tsx files (openPage) join the
// page tree. A `notFound()` from `load` renders the nearest not-found.tsx inside its layouts, and
// a page or `load` that throws the nearest error.tsx that renders (in development only for a
// request that asks for the production view); the record then has "pageStatus" (404 or 500),
// the status the server answers the html with.
import { AsyncLocalStorage } from "node:async_hooks";
import path from "node:path";
import { describeError, log, RendererError } from "./errors.mjs";
import { boundaryFileList, openPage, PAGE_COMMAND_LINE } from "./project.mjs";
import { isResponse, responseRecord, runRenderer, StreamedAnswer } from "./protocol.mjs";
import { searchParamsObject } from "./page-tree.mjs";
import { readRequest, readRequestUrl } from "./request.mjs";
import { enterProjectDirectory, loadServerModules } from "./server-modules.mjs";
import { rememberedWhileFixedAsync } from "./fixed-app.mjs";
import { loadServerReact } from "./server-react.mjs";

const DOCTYPE = "<!DOCTYPE html>";

runRenderer({
  name: "ssr",
  kind: "page",
  commandLine: PAGE_COMMAND_LINE,
  fromCommandLine: (job) => (process.env.TOLVEK_PAGE_MODE === "navigation" ? { ...job, kind: "navigation" } : job),
  failureCode: "TOL1100",
  async render(job, { afterRecord, reusable, stream }) {
    const route = pageKey(job);
    const { project, files, react, entries, pageTree, moduleCss, dataEntry, boundaryEntries } = await preparedPage(job, route);
    const { params } = job;
    // The Request is built when the page's code asks for it: most `load` functions never do, and
    // building one (its Headers, its body) is a large part of a quick page's render.
    const url = new URL(readRequestUrl(job.path));
    let request = null;
    const pageRequest = () => (request ??= readRequest("GET", job.path, { forPage: true }));
    const searchParams = searchParamsObject(url.searchParams);
    // Where the page is, for the navigation hooks of tolvek/client during this render.
    const where = { pathname: job.path, search: url.search, params };
    where.searchParams = new URLSearchParams(where.search);
    const located = (render) => serverLocation().run(where, render);
    const { createElement, Suspense, Component } = react.React;
    const withCss = (record) => (moduleCss === "" ? record : { ...record, css: moduleCss });
    const treeOf = (dataJson, shown) =>
      pageTree.pageTree(createElement, entries, params, dataJson === null ? null : { data: JSON.parse(dataJson) }, searchParams, {
        Suspense,
        Component,
        ...boundaryEntries,
        shown,
      });
    // The scripts that hand the page's query, data and shown boundary to its hydration bundle.
    const hydrationOf = (dataJson, shown) => {
      let hydration = "";
      if (Object.keys(searchParams).length > 0) {
        hydration += globalScript(pageTree.SEARCH_PARAMS_GLOBAL, JSON.stringify(searchParams));
      }
      if (dataJson !== null) hydration += globalScript(pageTree.PAGE_DATA_GLOBAL, dataJson);
      if (shown !== null) hydration += globalScript(pageTree.BOUNDARY_GLOBAL, JSON.stringify(shown));
      return hydration;
    };
    // Renders the page (or, with `shown`, a boundary in its place) into the record's html.
    const renderPage = async (dataJson, shown = null) => {
      const tree = treeOf(dataJson, shown);
      const rendered = located(() => renderAtOnce(react.ReactDOMServer, tree, route)) ?? (await located(() => renderToHtml(react.ReactDOMStatic, tree)));
      const html = markWholeDocument(rendered, pageTree.DOCUMENT_MARKER);
      const hydration = hydrationOf(dataJson, shown);
      return hydration === "" ? html : withHydrationScripts(html, hydration);
    };
    // A page or `load` that fails renders the nearest error boundary that renders (status 500),
    // when the request may see it; otherwise, or when none renders, the failure stands.
    const errorBoundaryRecord = async (failure, dataJson) => {
      if (!showsErrorBoundaries(pageRequest())) throw failure;
      for (let index = boundaryEntries.errors.length - 1; index >= 0; index--) {
        try {
          return withCss({ html: await renderPage(dataJson, { kind: "error", index }), pageStatus: 500 });
        } catch (error) {
          log("ssr", `the error boundary ${boundaryEntries.errors[index].file} failed too: ${describeError(error)}`);
        }
      }
      throw failure;
    };
    let loaded = null;
    if (typeof dataEntry?.module.load === "function") {
      try {
        loaded = await loadData(dataEntry, {
          params,
          searchParams,
          get request() {
            return pageRequest();
          },
        });
      } catch (error) {
        if (boundaryEntries.errors.length === 0) throw error;
        log("ssr", `load failed: ${describeError(error)}`);
        return errorBoundaryRecord(error, null);
      }
    }
    const dataJson = loaded === null || loaded.answer ? null : loaded.json;
    if (loaded?.answer?.notFound && boundaryEntries.notFound !== null) {
      try {
        return withCss({ html: await renderPage(null, { kind: "notFound" }), pageStatus: 404 });
      } catch (error) {
        log("ssr", `the not-found page ${boundaryEntries.notFound.file} failed: ${describeError(error)}`);
        return errorBoundaryRecord(error, null);
      }
    }
    if (loaded?.answer) return loaded.answer;
    if (job.kind === "navigation") {
      // Named as the page bundles name their modules: from the project's app directory, which a
      // production server reads from a copy.
      const layouts = files
        .slice(0, -1)
        .map((file) => path.posix.join("app", path.relative(project.appDir, file).split(path.sep).join("/")));
      const pageData = dataJson === null ? null : { data: JSON.parse(dataJson) };
      return withCss({ navigation: { layouts, searchParams, pageData } });
    }
    // Sent as it renders, or whole; either way a page that fails renders its error boundary.
    let answer;
    try {
      answer = stream
        ? new StreamedAnswer(
            withCss({ streamed: true }),
            await located(() =>
              streamPage(react.ReactDOMServer, treeOf(dataJson, null), hydrationOf(dataJson, null), pageTree.DOCUMENT_MARKER, route),
            ),
          )
        : withCss({ html: await renderPage(dataJson) });
    } catch (error) {
      if (boundaryEntries.errors.length === 0) throw error;
      log("ssr", `the page failed: ${describeError(error)}`);
      return errorBoundaryRecord(error, dataJson);
    }
    if (react.saveCodeCache !== null) afterRecord(react.saveCodeCache);
    // Without `load` the page saw the request only through its path and query.
    if (loaded === null) reusable();
    return answer;
  },
});

// What a page job needs before it renders: its project and files, React, and the page's modules
// by role. It depends only on the route's files, so while the application stays as it is (a
// production build, or one development generation) it is worked out once per route: the lookups,
// hashes and module bookkeeping of a page were a fifth of a quick page's render.
const preparedPages = new Map();
async function preparedPage(job, key) {
  let fresh = null;
  const prepared = await rememberedWhileFixedAsync(preparedPages, key, async () => {
    fresh = await preparePage(job);
    // Later jobs find the code cache saved by the first.
    return { ...fresh, react: { ...fresh.react, saveCodeCache: null } };
  });
  if (fresh !== null) return fresh;
  enterProjectDirectory(prepared.project);
  return prepared;
}

// What tells one page's job from another's: its project and the route's files.
function pageKey(job) {
  return JSON.stringify([job.root, job.appDir, job.routeFile, job.layouts, job.boundaries, job.serverModule]);
}

async function preparePage(job) {
  const { project, files, boundaries, serverFile: dataFile, packages, cacheDir } = openPage(job);
  // React first: it must be registered before the application's modules require it.
  const react = await loadServerReact(project, packages, { cacheDir });
  // The page tree comes with the application's modules: page-tree.mjs, bundled with them.
  const { entries, pageTree, moduleCss } = await loadServerModules(
    project,
    [...files, ...boundaryFileList(boundaries), ...(dataFile === null ? [] : [dataFile])],
    { cacheDir, sharedModules: react.modules, withPageTree: true },
  );
  const dataEntry = dataFile === null ? undefined : entries.pop();
  const boundaryEntries = boundaryEntriesOf(boundaries, entries.splice(files.length));
  return { project, files, react, entries, pageTree, moduleCss, dataEntry, boundaryEntries };
}

// Where the page being rendered is ({ pathname, search, searchParams, params }), for the
// navigation hooks of tolvek/client (usePathname, useSearchParams, useParams), per render.
function serverLocation() {
  globalThis.__TOLVEK_SERVER_LOCATION__ ??= new AsyncLocalStorage();
  return globalThis.__TOLVEK_SERVER_LOCATION__;
}

// The loaded boundary modules (`entries`, in `boundaryFileList` order) by role.
function boundaryEntriesOf({ loading, errors, notFound }, entries) {
  const rest = [...entries];
  return {
    loading: loading === null ? null : rest.shift(),
    errors: rest.splice(0, errors.length),
    notFound: notFound === null ? null : rest.shift(),
  };
}

// Whether a failed page may be answered with its error boundary: always in production; in
// development only when the request asks for the production view with the header
// "x-tolvek-error-view: production" (the developer's error page is the default there).
function showsErrorBoundaries(request) {
  return process.env.NODE_ENV === "production" || request.headers.get("x-tolvek-error-view") === "production";
}

// Runs the page's `load` and returns `{ json }`, its result as JSON text ("null" for nothing), or
// `{ answer }`, the record fields of the answer it gave instead: a Response (a redirect) or
// `notFound()`. A value that JSON would change or drop without a word (a function, a symbol) or
// cannot write at all (a cycle, a BigInt) fails with a message naming the server module.
async function loadData({ file, module }, loadArgs) {
  const value = await module.load(loadArgs);
  if (isResponse(value)) {
    if (value[Symbol.for("tolvek.notFound")] === true) return { answer: { notFound: true } };
    return { answer: await responseRecord(value) };
  }
  const refuse = (what) =>
    new RendererError(
      `The load function of ${file} returned ${what}, which cannot be sent to the browser as JSON; ` +
        "return plain data (objects, arrays, strings, numbers, booleans, null).",
    );
  let json;
  try {
    json = JSON.stringify(value, (key, item) => {
      if (typeof item === "function") throw refuse(`a function${key === "" ? "" : ` at "${key}"`}`);
      if (typeof item === "symbol") throw refuse(`a symbol${key === "" ? "" : ` at "${key}"`}`);
      return item;
    });
  } catch (error) {
    if (error instanceof RendererError) throw error;
    throw refuse(`a value JSON cannot carry (${error.message})`);
  }
  return { json: json ?? "null" };
}

// A script setting the global `globalName` to the value of `json`.
function globalScript(globalName, json) {
  return `<script>globalThis.${globalName} = ${scriptSafeJson(json)};</script>`;
}

// The page's query and data for its hydration bundle: scripts setting their globals, placed
// before </body> of a whole document, or after a fragment (which the server places first in
// <body>).
function withHydrationScripts(html, script) {
  const end = html.toLowerCase().lastIndexOf("</body>");
  return end === -1 ? html + script : html.slice(0, end) + script + html.slice(end);
}

// JSON that cannot end the script element or open a comment inside it.
function scriptSafeJson(json) {
  return json.replace(/[<>&\u2028\u2029]/g, (char) => `\\u${char.charCodeAt(0).toString(16).padStart(4, "0")}`);
}

// Pages (by `pageKey`) that did not render at once in this process: something in them suspended
// or failed. They go straight to React's renderers that wait. Bounded: a worker lives long.
const renderedInSteps = new Set();
const RENDERED_IN_STEPS_LIMIT = 1000;
const RENDER_AT_ONCE = process.env.TOLVEK_RENDER_AT_ONCE !== "0";

// The page rendered in one synchronous pass, or null when it has to go through React's renderers
// that wait for what suspends. A tree in which nothing suspends or fails renders to the same
// text either way (the doctype aside, added here), and the pass costs a small page a fifth of
// what the streaming renderer's request, scheduling and byte encoding cost it. A pass that
// meets a suspension or a failure (React then leaves the boundary to the browser, or throws) is
// thrown away: the page renders again through the renderer that waits, as it does from then on
// (`renderedInSteps`), so its components run twice only on the first such request.
// TOLVEK_RENDER_AT_ONCE=0 always renders with the renderers that wait.
function renderAtOnce(ReactDOMServer, tree, route) {
  if (!RENDER_AT_ONCE || renderedInSteps.has(route)) return null;
  let html = null;
  try {
    html = ReactDOMServer.renderToString(tree);
  } catch {
    // Rendered again by the renderer that waits, which reports the failure.
  }
  // A boundary left to the browser, or a document that does not start with <html>, whose
  // doctype only the streaming renderer knows to place.
  const document = html !== null && /^<html[\s>]/i.test(html);
  if (html === null || html.includes("<!--$!") || (!document && /<html[\s>]/i.test(html))) {
    if (renderedInSteps.size >= RENDERED_IN_STEPS_LIMIT) renderedInSteps.clear();
    renderedInSteps.add(route);
    return null;
  }
  return document ? `${DOCTYPE}${html}` : html;
}

// Renders the whole tree, waiting for every Suspense boundary. An error outside any boundary
// rejects (the page fails); errors inside one leave that boundary to the browser, as React
// intends, and are logged.
async function renderToHtml(ReactDOMStatic, tree) {
  const recovered = [];
  const { prelude } = await ReactDOMStatic.prerenderToNodeStream(tree, {
    onError(error) {
      recovered.push(error);
    },
  });
  const chunks = [];
  for await (const chunk of prelude) chunks.push(typeof chunk === "string" ? Buffer.from(chunk) : chunk);
  for (const error of recovered) {
    log("ssr", `an error inside a Suspense boundary left it to the browser: ${describeError(error)}`);
  }
  return Buffer.concat(chunks).toString("utf8");
}

// The closing tags React writes last when it renders a whole document.
const DOCUMENT_END = "</body></html>";

// Starts React's streaming render of `tree` and waits for its shell (everything outside Suspense
// boundaries, with their fallbacks); an error before then rejects, as a whole render's would.
// Resolves with the producer of a StreamedAnswer: it writes the shell (marked like a whole
// render's html) as its first piece, then each boundary as React completes it, and last the
// `hydration` scripts. A whole document's closing tags are held back and given as the trailer's
// "tail", so that the server can put its own scripts before them. An abort (deadline, client
// gone) hands the unfinished boundaries to the browser, as React does, and ends the document.
// Errors inside boundaries after the shell are logged; the browser renders those boundaries.
function streamPage(ReactDOMServer, tree, hydration, markerText, route) {
  const whole = renderAtOnce(ReactDOMServer, tree, route);
  if (whole !== null) {
    // Written as React writes a shell that holds everything: at once, and then ended.
    const rendered = {
      pipe(sink) {
        sink.write(whole);
        sink.end();
      },
      abort() {},
    };
    return Promise.resolve((write, signal) => pipeDocument(rendered, write, signal, hydration, markerText));
  }
  return new Promise((resolveShell, rejectShell) => {
    let stream;
    stream = ReactDOMServer.renderToPipeableStream(tree, {
      onShellReady() {
        resolveShell((write, signal) => pipeDocument(stream, write, signal, hydration, markerText));
      },
      onShellError: rejectShell,
      onError(error) {
        log("ssr", `an error inside a Suspense boundary left it to the browser: ${describeError(error)}`);
      },
    });
  });
}

function pipeDocument({ pipe, abort }, write, signal, hydration, markerText) {
  const end = Buffer.from(DOCUMENT_END);
  // Bytes, not text: a piece may end inside a character, which the server passes on as it is.
  const marked = (bytes) => {
    const start = bytes.subarray(0, DOCTYPE.length + 6).toString("latin1");
    return start.startsWith(DOCTYPE) || /^<html[\s>]/i.test(start)
      ? Buffer.from(markWholeDocument(bytes.toString("latin1"), markerText), "latin1")
      : bytes;
  };
  return new Promise((resolve, reject) => {
    let held = [];
    let heldBytes = 0;
    let first = true;
    let scheduled = false;
    let ended = false;
    // Everything but the last bytes, which might be the start of the closing tags.
    const flush = () => {
      scheduled = false;
      if (heldBytes <= end.length) return;
      const all = Buffer.concat(held);
      const piece = all.subarray(0, all.length - end.length);
      held = [all.subarray(all.length - end.length)];
      heldBytes = end.length;
      write(first ? marked(piece) : piece);
      first = false;
    };
    // What React writes to: the little of a writable stream it uses (write, end, destroy, and
    // listeners it never needs here, since every write is taken at once). A Node.js Writable
    // would cost a quick page a tenth of its render in stream bookkeeping.
    const sink = {
      write(chunk) {
        if (ended) return true;
        const bytes = typeof chunk === "string" ? Buffer.from(chunk) : Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength);
        held.push(bytes);
        heldBytes += bytes.length;
        if (!first && !scheduled) {
          scheduled = true;
          setImmediate(flush);
        }
        return true;
      },
      end() {
        if (ended) return;
        ended = true;
        const all = Buffer.concat(held);
        held = [];
        heldBytes = 0;
        const whole = all.length >= end.length && all.subarray(all.length - end.length).toString("latin1").toLowerCase() === DOCUMENT_END;
        const rest = whole ? all.subarray(0, all.length - end.length) : all;
        write(Buffer.concat([first ? marked(rest) : rest, Buffer.from(hydration)]));
        first = false;
        resolve({ tail: whole ? DOCUMENT_END : "" });
      },
      // React gives up on the document (a fatal error after the shell): the body is cut short.
      destroy(error) {
        if (ended) return;
        ended = true;
        held = [];
        heldBytes = 0;
        reject(error ?? new Error("The render stopped before the end of the document."));
      },
      on() {
        return sink;
      },
    };
    if (signal.aborted) abort(signal.reason);
    else signal.addEventListener("abort", () => abort(signal.reason), { once: true });
    pipe(sink);
    // React writes the whole shell while it pipes: it goes out as one piece.
    flush();
  });
}

// A whole document starts with the doctype (browsers render in standards mode) followed by the
// marker comment that tells the hydration bundle to hydrate the document itself.
function markWholeDocument(html, markerText) {
  const marker = `<!--${markerText}-->`;
  if (html.startsWith(DOCTYPE)) return `${DOCTYPE}${marker}${html.slice(DOCTYPE.length)}`;
  if (/^<html[\s>]/i.test(html)) return `${DOCTYPE}${marker}${html}`;
  return html;
}

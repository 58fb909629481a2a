// The browser's router: navigation in place between the pages of the application. Bundled into
// every page bundle through hydrate.mjs; the first bundle of a document installs the one router
// of the page as `globalThis.__TOLVEK_ROUTER__`, and the bundles loaded later (the pages
// navigated to, hot-reload refreshes) talk to it there.
//
// A navigation asks the server's navigate endpoint what the URL shows (route, parameters, query,
// `load` data, the page's bundle address and CSS Modules rules, its layout files), loads that
// bundle as a module (it hands its modules to the router instead of hydrating), and renders the
// new tree into the existing React root: the layouts both pages share are taken from the current
// page's modules, so React keeps them mounted, and the rest from the new bundle. Anything it
// cannot do in place ends in a full document load of the URL.
//
// Unless the answer is at hand already, the router loads the page's bundle while `load` runs:
// which page the URL is, it knows ahead of the click for the links the page shows (the Link
// components tell it, and it asks the navigate-routes endpoint about them together, matching
// only), and otherwise asks the navigate-route endpoint beside the answer. When the bundle is
// there first and the route has a loading boundary, its fallback shows in place of the page
// until the answer comes.
import clientHelpers from "../client.cjs";
import { pageTree, PAGE_DATA_GLOBAL, SEARCH_PARAMS_GLOBAL, searchParamsObject } from "./page-tree.mjs";

const { appPath, withBasePath } = clientHelpers;

const ROUTER_GLOBAL = "__TOLVEK_ROUTER__";

/// How many navigation answers the router keeps (least recently used go first).
export const ANSWER_CACHE_SIZE = 32;
/// How long a prefetched answer with `load` data may be used, in milliseconds.
export const PREFETCH_FRESH_MS = 30_000;
/// Prefetches in flight at once; further ones are dropped.
export const PREFETCH_LIMIT = 3;
/// How many link paths of a document the router looks up ahead of a click; links to further
/// paths are looked up when clicked.
export const ROUTE_HINT_LIMIT = 256;
// Paths per navigate-routes request (the endpoint takes no more).
const ROUTE_HINT_BATCH = 32;
// Redirects a navigation follows before it gives up and loads the document.
const REDIRECT_LIMIT = 5;
// How long a navigation waits for the endpoint or a bundle before it loads the document.
const NAVIGATION_TIMEOUT_MS = 10_000;

/// The router of this document, or null before the first bundle installed it.
export function currentRouter() {
  return globalThis[ROUTER_GLOBAL] ?? null;
}

/// Installs the router for the page hydrated into `root` from `entries` (`{ file, module }`,
/// layouts outermost first, then the page), unless a router is installed already. `React`
/// holds the application's `createElement` and react-dom's `flushSync` (a page is rendered
/// synchronously so that focus and scroll follow the new page, not the old one).
export function installRouter({ createElement, flushSync }, root, entries) {
  if (currentRouter() !== null) return currentRouter();
  const router = new Router(createElement, root, entries, flushSync);
  globalThis[ROUTER_GLOBAL] = router;
  router.listen();
  return router;
}

/// The key of the page element for `pathname`: a navigation to another URL mounts its page
/// afresh, a refresh of the same URL keeps its state.
export function pageKey(pathname) {
  return `page:${pathname}`;
}

// A slow or data-saving connection: no prefetches.
function savingData() {
  const connection = globalThis.navigator?.connection;
  return connection?.saveData === true || /(^|-)2g$/.test(connection?.effectiveType ?? "");
}

class Router {
  constructor(createElement, root, entries, flushSync) {
    this.createElement = createElement;
    this.flushSync = flushSync ?? globalThis.__TOLVEK_SHARED_MODULES__?.["react-dom"]?.flushSync;
    this.root = root;
    this.entries = entries;
    this.layouts = entries.slice(0, -1).map((entry) => entry.file);
    this.bundles = new Map();  // absolute bundle address -> entries
    this.bundleLoads = new Map();  // absolute bundle address -> promise of its entries
    for (const script of document.querySelectorAll("script[type=module][src]")) this.bundles.set(script.src, entries);
    this.answers = new Map();  // URL (path and query) -> { answer, at, prefetched }
    this.prefetching = new Map();  // URL -> promise of its answer
    // Application path -> which page a link to it leads to (routeHint), or a promise of that
    // while it is asked for; `noticed` holds the paths still to ask about.
    this.routeHints = new Map();
    this.noticed = [];
    // The chunks the document preloads itself are not asked for again.
    this.preloaded = new Set([...document.querySelectorAll("link[rel=modulepreload]")].map((link) => link.href));
    this.generation = 0;
    this.sequence = 0;
    this.shownCount = 0;
    this.loading = Promise.resolve();
    this.pending = null;
    this.listeners = new Set();
    this.snapshot = locationSnapshot(globalThis.__TOLVEK_ROUTE_PARAMS__ ?? {});
    this.subscribe = (listener) => {
      this.listeners.add(listener);
      return () => this.listeners.delete(listener);
    };
    this.getSnapshot = () => this.snapshot;
    // Bound, so that `const { push } = useRouter()` works.
    for (const name of ["push", "replace", "back", "forward", "refresh", "prefetch"]) this[name] = this[name].bind(this);
  }

  listen() {
    if ("scrollRestoration" in history) history.scrollRestoration = "manual";
    // Each history entry of the document gets a key; the scroll position of the page left is
    // kept under its entry's key, for back and forward.
    this.scrolls = new Map();
    this.entryKey = history.state?.tolvekKey ?? newEntryKey();
    history.replaceState({ ...history.state, tolvekKey: this.entryKey }, "");
    addEventListener("popstate", (event) => {
      this.scrolls.set(this.entryKey, { x: scrollX, y: scrollY });
      this.entryKey = event.state?.tolvekKey ?? newEntryKey();
      void this.navigate(location.href, { mode: "pop", scroll: this.scrolls.get(this.entryKey) ?? null });
    });
  }

  /// Navigates to `url`, adding a history entry; scrolls to the top (or to the URL's `#hash`)
  /// unless `scroll` is false.
  push(url, { scroll = true } = {}) {
    return this.navigate(withBasePath(url), { mode: "push", scroll });
  }

  /// Navigates to `url` in place of the current history entry.
  replace(url, { scroll = true } = {}) {
    return this.navigate(withBasePath(url), { mode: "replace", scroll });
  }

  back() {
    history.back();
  }

  forward() {
    history.forward();
  }

  /// Runs the current page's `load` again and renders the page with its new data in place,
  /// keeping the state of its components. Resolves once the page is rendered (or, when it
  /// cannot be done in place, once the document load has started).
  refresh() {
    return this.navigate(location.href, { mode: "refresh", scroll: false });
  }

  /// Fetches what `url` shows and its page's bundle ahead of a navigation, unless the
  /// connection saves data or PREFETCH_LIMIT prefetches are in flight.
  prefetch(url) {
    const target = new URL(withBasePath(url), location.href);
    if (target.origin !== location.origin || savingData()) return;
    const key = target.pathname + target.search;
    if (this.prefetching.has(key) || this.prefetching.size >= PREFETCH_LIMIT) return;
    const known = this.answers.get(key);
    if (known?.prefetched && Date.now() - known.at < PREFETCH_FRESH_MS) return;
    const request = this.fetchAnswer(target)
      .then((answer) => {
        this.keepAnswer(key, answer, true);
        if (answer.kind === "page") this.preload(answer.script);
      })
      .catch(() => {})
      .finally(() => this.prefetching.delete(key));
    this.prefetching.set(key, request);
  }

  /// Says that a link to `href` is on the page. The router asks which pages the links noticed
  /// in one task lead to, in one request (navigate-routes: matching only, no `load`), so that a
  /// click on one of them loads the page's bundle at once, beside the navigate answer. Nothing
  /// on a data-saving connection, and nothing beyond ROUTE_HINT_LIMIT paths.
  notice(href) {
    const target = new URL(withBasePath(href), location.href);
    if (target.origin !== location.origin || savingData()) return;
    const key = appPath(target.pathname);
    if (this.routeHints.has(key) || this.routeHints.size >= ROUTE_HINT_LIMIT) return;
    let settle;
    const asked = new Promise((resolve) => (settle = resolve));
    this.routeHints.set(key, asked);
    if (this.noticed.length === 0) setTimeout(() => this.askRoutes(), 0);
    this.noticed.push({ key, asked, settle });
  }

  // Asks which pages the paths noticed lead to, ROUTE_HINT_BATCH at a time, and keeps the
  // answers (unless the hints were dropped meanwhile, by a hot-reload refresh). A path whose
  // answer could not be had is forgotten: a click asks for it again.
  askRoutes() {
    const noticed = this.noticed.splice(0);
    for (let start = 0; start < noticed.length; start += ROUTE_HINT_BATCH) {
      const batch = noticed.slice(start, start + ROUTE_HINT_BATCH);
      const paths = batch.map((entry) => entry.key).join("\n");
      fetch(withBasePath(`/__tolvek/navigate-routes?paths=${encodeURIComponent(paths)}`), {
        credentials: "same-origin",
        headers: { accept: "application/json" },
        signal: AbortSignal.timeout(NAVIGATION_TIMEOUT_MS),
      })
        .then((response) => response.json())
        .then((body) => (Array.isArray(body?.routes) && body.routes.length === batch.length ? body.routes : []))
        .catch(() => [])
        .then((routes) =>
          batch.forEach(({ key, asked, settle }, index) => {
            const hint = routeHint(routes[index]);
            if (this.routeHints.get(key) === asked) {
              if (hint === undefined) this.routeHints.delete(key);
              else this.routeHints.set(key, hint);
            }
            settle(hint);
          }),
        );
    }
  }

  // The work of every navigation; `mode` is "push", "replace", "pop" (the URL is current
  // already) or "refresh".
  async navigate(url, { mode, scroll }) {
    const target = new URL(url, location.href);
    if (target.origin !== location.origin) {
      location.assign(target.href);
      return;
    }
    const id = ++this.sequence;
    const here = new URL(location.href);
    // A change of the fragment alone stays on the page, as the browser would do it.
    if (mode !== "refresh" && target.hash !== "" && target.pathname === here.pathname && target.search === here.search) {
      if (mode !== "pop") this.updateHistory(target, mode);
      if (scroll !== false) scrollToTarget(target, mode === "pop" ? scroll : null);
      return;
    }
    let answer;
    const navigation = { id, answered: false };
    try {
      // The answer is asked for first: it is the slowest part of a navigation (the page's
      // `load` runs), and everything else waits for it.
      const atHand = mode === "refresh" || this.answerAtHand(target);
      const answering = this.answerFor(target, mode === "refresh");
      if (!atHand) this.showLoadingEarly(target, navigation);
      answer = await answering;
      navigation.answered = true;
      for (let redirects = 0; answer.kind === "redirect"; redirects++) {
        if (redirects === REDIRECT_LIMIT) throw new Error("too many redirects");
        const next = new URL(answer.location, target.href);
        if (next.origin !== location.origin) return this.documentLoad(next, mode);
        target.href = next.href;
        answer = await this.answerFor(target, true);
      }
      if (id !== this.sequence) return;
      if (answer.kind !== "page" || answer.layouts[0] !== this.layouts[0]) return this.documentLoad(target, mode);
      const entries = await this.entriesFor(answer);
      if (id !== this.sequence) return;
      this.show(target, answer, entries, { mode, scroll });
    } catch {
      navigation.answered = true;
      if (id === this.sequence) this.documentLoad(target, mode);
    }
  }

  // Whether the answer for `target` is kept and usable (a prefetch still on its way is not).
  answerAtHand(target) {
    const kept = this.answers.get(target.pathname + target.search);
    return kept !== undefined && answerUsable(kept);
  }

  // Asks which page `target` is and loads its bundle while the answer is awaited; once both are
  // there before the answer (`navigation.answered`), and `navigation` is still the latest,
  // shows the route's loading fallback under the layouts the current page shares with it.
  // Whatever fails here is left to the navigation, which finds it out again.
  async showLoadingEarly(target, navigation) {
    try {
      const route = await this.routeOf(target);
      if (navigation.answered || route === null) return;
      // The chunks are fetched beside the bundle rather than after it has been read.
      for (const chunk of route.preload) this.preload(chunk, false);
      const loaded = await this.bundleEntries(this.bundleAddress(route.script));
      if (navigation.answered || navigation.id !== this.sequence || loaded.boundaries?.loading == null) return;
      const layouts = loaded.slice(0, -1).map((entry) => entry.file);
      // Another root layout: the navigation ends in a document load.
      if (layouts[0] !== this.layouts[0]) return;
      const entries = this.withSharedLayouts(layouts, loaded);
      entries[entries.length - 1] = { file: entries[entries.length - 1].file, module: { default: PendingPage } };
      const searchParams = searchParamsObject(target.searchParams);
      const tree = pageTree(this.createElement, entries, route.params ?? {}, null, searchParams, entries.boundaries, pageKey(target.pathname));
      this.render(tree);
    } catch {}
  }
  // The answer for `target`: a kept one while it is fresh enough, else fetched (and kept).
  async answerFor(target, fresh) {
    const key = target.pathname + target.search;
    if (!fresh) {
      const inFlight = this.prefetching.get(key);
      if (inFlight !== undefined) await inFlight;
      const kept = this.answers.get(key);
      if (kept !== undefined && answerUsable(kept)) {
        this.answers.delete(key);
        this.answers.set(key, kept);
        return kept.answer;
      }
    }
    const answer = await this.fetchAnswer(target);
    this.keepAnswer(key, answer, false);
    return answer;
  }

  async fetchAnswer(target) {
    const address = withBasePath(`/__tolvek/navigate?path=${encodeURIComponent(appPath(target.pathname) + target.search)}`);
    const response = await fetch(address, {
      credentials: "same-origin",
      headers: { accept: "application/json" },
      signal: AbortSignal.timeout(NAVIGATION_TIMEOUT_MS),
    });
    const answer = await response.json();
    if (typeof answer !== "object" || answer === null || typeof answer.kind !== "string") throw new Error("not an answer");
    if (answer.kind === "page" && (typeof answer.script !== "string" || !Array.isArray(answer.layouts))) {
      throw new Error("not an answer");
    }
    if (answer.kind === "redirect" && typeof answer.location !== "string") throw new Error("not an answer");
    return answer;
  }

  // Which page `target` is: `{ kind: "page", route, params, script, preload }`, or null for
  // anything else. The hint of a link to it when there is one (awaited while it is on its way),
  // else asked for (navigate-route).
  async routeOf(target) {
    const hint = await this.routeHints.get(appPath(target.pathname));
    if (hint !== undefined) return hint;
    const address = withBasePath(`/__tolvek/navigate-route?path=${encodeURIComponent(appPath(target.pathname) + target.search)}`);
    const response = await fetch(address, { credentials: "same-origin", headers: { accept: "application/json" } });
    return routeHint(await response.json()) ?? null;
  }

  keepAnswer(key, answer, prefetched) {
    if (answer.kind !== "page") return;
    this.answers.delete(key);
    this.answers.set(key, { answer, at: Date.now(), prefetched });
    while (this.answers.size > ANSWER_CACHE_SIZE) this.answers.delete(this.answers.keys().next().value);
  }

  // Fetches a page bundle (or, not `bundle`, a chunk it imports) without running it, so that
  // the navigation to it needs no request. Chunks are named by their content: no generation.
  preload(script, bundle = true) {
    const address = bundle ? this.bundleAddress(script) : new URL(script, location.href).href;
    if (this.bundles.has(address) || this.preloaded.has(address)) return;
    this.preloaded.add(address);
    const link = document.createElement("link");
    link.rel = "modulepreload";
    link.href = address;
    document.head.appendChild(link);
  }

  // The absolute address a bundle is loaded from. After a hot-reload refresh the modules of
  // every bundle may have changed, and a module address is run only once per document, so the
  // addresses of later generations carry a marker the server ignores.
  bundleAddress(script) {
    const address = new URL(script, location.href);
    if (this.generation > 0) address.searchParams.set("tolvek-generation", String(this.generation));
    return address.href;
  }

  // The modules of the answer's page: `{ file, module }` for its layouts and page, the layouts
  // that the current page shares with it taken from the current page.
  async entriesFor(answer) {
    return this.withSharedLayouts(answer.layouts, await this.bundleEntries(this.bundleAddress(answer.script)));
  }

  // The entries of the bundle at `address`: kept, being loaded, or loaded now.
  async bundleEntries(address) {
    const kept = this.bundles.get(address);
    if (kept !== undefined) return kept;
    let load = this.bundleLoads.get(address);
    if (load === undefined) {
      load = this.loadBundle(address).then(
        (loaded) => {
          if (this.bundleLoads.get(address) === load) this.bundles.set(address, loaded);
          return loaded;
        },
      );
      this.bundleLoads.set(address, load);
      load.catch(() => {}).finally(() => {
        if (this.bundleLoads.get(address) === load) this.bundleLoads.delete(address);
      });
    }
    return load;
  }

  // `loaded` (a page's entries, whose layouts are the files `layouts`) with the layouts the
  // current page shares with it taken from the current page.
  withSharedLayouts(layouts, loaded) {
    const shared = [];
    for (let index = 0; index < layouts.length && this.layouts[index] === layouts[index]; index++) {
      shared.push(this.entries[index]);
    }
    const entries = [...shared, ...loaded.slice(shared.length)];
    entries.boundaries = loaded.boundaries ?? null;
    return entries;
  }

  // Runs the bundle at `address` and returns the entries it hands over (`receive`). Bundles
  // load one at a time, so the entries that arrive are those of the bundle being loaded.
  loadBundle(address) {
    const load = this.loading.then(
      () =>
        new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error("the bundle did not load")), NAVIGATION_TIMEOUT_MS);
          this.pending = (entries) => {
            clearTimeout(timer);
            resolve(entries);
          };
          import(/* webpackIgnore: true */ address).then(
            () => {
              // A bundle that ran without handing over its modules is not a page bundle.
              if (this.pending !== null) reject(new Error("the bundle gave no page"));
            },
            (error) => reject(error),
          );
        }),
    );
    this.loading = load.catch(() => {}).finally(() => (this.pending = null));
    return load;
  }

  /// Called by a bundle's hydratePage: true when a navigation was waiting for this bundle's
  /// modules and took them.
  receive(entries) {
    if (this.pending === null) return false;
    const take = this.pending;
    this.pending = null;
    take(entries);
    return true;
  }

  /// Called by hydratePage after a hot-reload refresh rendered `entries` for the current page:
  /// they are the current modules from now on, and bundles loaded before may be stale.
  adopt(entries) {
    this.entries = entries;
    this.layouts = entries.slice(0, -1).map((entry) => entry.file);
    this.generation++;
    this.bundles.clear();
    this.bundleLoads.clear();
    this.preloaded.clear();
    this.answers.clear();
    // Routes may have come or gone with the change.
    this.routeHints.clear();
  }

  // Renders the page of `answer` (`entries`) for `target` and updates the history, the
  // globals the page's bundle reads, the page's CSS, scroll, focus and the announcement.
  show(target, answer, entries, { mode, scroll }) {
    if (mode !== "pop") this.updateHistory(target, mode);
    globalThis.__TOLVEK_ROUTE_PARAMS__ = answer.params;
    globalThis.__TOLVEK_REQUEST_PATH__ = appPath(target.pathname);
    globalThis[SEARCH_PARAMS_GLOBAL] = answer.searchParams;
    if (answer.pageData === null) delete globalThis[PAGE_DATA_GLOBAL];
    else globalThis[PAGE_DATA_GLOBAL] = answer.pageData.data;
    showPageCss(answer.css);
    this.entries = entries;
    this.layouts = answer.layouts;
    this.snapshot = locationSnapshot(answer.params);
    const tree = pageTree(this.createElement, entries, answer.params, answer.pageData, answer.searchParams, entries.boundaries ?? null, pageKey(target.pathname));
    this.render(tree);
    for (const listener of this.listeners) listener();
    if (mode === "refresh") return;
    if (mode === "pop") scrollToTarget(target, scroll);
    else if (scroll !== false) scrollToTarget(target, null);
    // Moving the focus makes the browser lay the page out there and then, before it could
    // paint it: done once the new page is on the screen, the layout is the frame's own. A later
    // navigation shown meanwhile focuses and announces its own page.
    const shown = ++this.shownCount;
    afterPaint(() => {
      if (shown === this.shownCount) focusAndAnnounce();
    });
  }

  // Renders `tree` into the root at once.
  render(tree) {
    const flushSync = this.flushSync;
    if (typeof flushSync === "function") flushSync(() => this.root.render(tree));
    else this.root.render(tree);
  }

  // Points the history at `target`: a new entry for "push" (the scroll position of the page
  // left is kept for back), else the current entry.
  updateHistory(target, mode) {
    if (mode === "push") {
      this.scrolls.set(this.entryKey, { x: scrollX, y: scrollY });
      this.entryKey = newEntryKey();
      history.pushState({ tolvekKey: this.entryKey }, "", target.href);
    } else {
      history.replaceState(history.state, "", target.href);
    }
  }

  documentLoad(target, mode) {
    if (mode === "pop" || mode === "refresh") location.replace(target.href);
    else if (mode === "replace") location.replace(target.href);
    else location.assign(target.href);
  }
}

// Stands for the page of a navigation whose answer has not come yet: it suspends, so the route's
// loading boundary shows its fallback.
const neverSettles = new Promise(() => {});
function PendingPage() {
  throw neverSettles;
}

function newEntryKey() {
  return Math.random().toString(36).slice(2);
}

/// Whether a kept navigation answer (`{ answer, at, prefetched }`, `at` when it was fetched) may
/// be used at `now`: a prefetched one for PREFETCH_FRESH_MS, one without `load` data (nothing in
/// it goes stale) for as long as it is kept; any other is fetched again.
export function answerUsable({ answer, at, prefetched }, now = Date.now()) {
  if (prefetched && now - at < PREFETCH_FRESH_MS) return true;
  return answer.pageData === null;
}

/// What an answer of navigate-route (or an entry of navigate-routes) says about a path for a
/// navigation to it: `{ kind: "page", route, params, script, preload }` (`preload` only the
/// chunk addresses that are text), null for a path that is known not to be a page (not found,
/// an API route), undefined for anything else (an error, garbage: nothing is known).
export function routeHint(answer) {
  if (answer?.kind === "not-found" || answer?.kind === "document") return null;
  if (answer?.kind !== "page" || typeof answer.script !== "string") return undefined;
  return { ...answer, preload: Array.isArray(answer.preload) ? answer.preload.filter((chunk) => typeof chunk === "string") : [] };
}

// What the hooks read: the application path, the query and the route parameters.
function locationSnapshot(params) {
  return { pathname: appPath(location.pathname), search: location.search, searchParams: new URLSearchParams(location.search), params };
}

// Puts `css`, the CSS Modules rules of the page navigated to, in the style element that holds
// them. A style sheet that changes makes the browser compute every element's style again, so
// the element is left alone when its rules stay the same (and not made for no rules).
function showPageCss(css) {
  let style = document.querySelector("style[data-tolvek-page-css]");
  if (style === null) {
    if (css === "") return;
    style = document.createElement("style");
    style.setAttribute("data-tolvek-page-css", "");
    document.head.appendChild(style);
  }
  if (style.textContent !== css) style.textContent = css;
}

// Runs `callback` in a task after the next frame has been painted (the animation frame's
// callbacks run before the paint, a task queued from them after it).
function afterPaint(callback) {
  requestAnimationFrame(() => setTimeout(callback, 0));
}

// Scrolls to `saved` ({ x, y }) when given, else to the element the URL's fragment names, else
// to the top.
function scrollToTarget(target, saved) {
  if (saved !== null && saved !== undefined) {
    scrollTo(saved.x, saved.y);
    return;
  }
  const id = decodeURIComponent(target.hash.slice(1));
  const element = id === "" ? null : document.getElementById(id) ?? document.getElementsByName(id)[0] ?? null;
  if (element !== null) element.scrollIntoView();
  else scrollTo(0, 0);
}

// Moves the focus to the new page's heading (else its body) and has screen readers announce the
// page by its title (else that heading's text), as a document load would.
function focusAndAnnounce() {
  const heading = document.querySelector("main h1, h1");
  const focusTarget = heading ?? document.body;
  if (focusTarget !== document.body && !focusTarget.hasAttribute("tabindex")) focusTarget.setAttribute("tabindex", "-1");
  focusTarget.focus({ preventScroll: true });
  let announcer = document.getElementById("tolvek-route-announcer");
  if (announcer === null) {
    announcer = document.createElement("div");
    announcer.id = "tolvek-route-announcer";
    announcer.setAttribute("aria-live", "assertive");
    announcer.setAttribute("role", "status");
    announcer.style.cssText =
      "position:absolute;width:1px;height:1px;margin:-1px;padding:0;overflow:hidden;clip:rect(0,0,0,0);white-space:nowrap;border:0";
    document.body.appendChild(announcer);
  }
  announcer.textContent = document.title || heading?.textContent || location.pathname;
}

// Browser side of a page's hydration bundle (bundled by client-renderer.mjs, never run by
// Node.js). React comes in as arguments: the bundle imports the application's own copy.
import { addSourceFrame, originalPosition, sourceMapOf } from "./overlay-source.mjs";
import { BOUNDARY_GLOBAL, DOCUMENT_MARKER, PAGE_DATA_GLOBAL, pageTree, SEARCH_PARAMS_GLOBAL } from "./page-tree.mjs";
import { currentRouter, installRouter, pageKey } from "./router.mjs";

/// Hydrates the server-rendered page with the tree of `entries` (see page-tree.mjs), the route
/// parameters the server put in `globalThis.__TOLVEK_ROUTE_PARAMS__`, the query the SSR renderer
/// put in `globalThis.__TOLVEK_SEARCH_PARAMS__` (none: an empty query) and the page's server data
/// it put in `globalThis.__TOLVEK_PAGE_DATA__`, when the page has any. The first copy of a
/// bundle hydrates; a later copy (the hot-reload refresh loads the bundle again) updates the
/// root the first copy created: with Fast Refresh in a development bundle (refresh.mjs), the
/// changed components in place when only component modules changed; otherwise by rendering its
/// new tree there, which mounts the page afresh.
///
/// `boundaries` (`{ loading, errors, notFound }` of entries, or null) are the route's boundary
/// files, with `Component` and `Suspense` of React; when the server rendered one of them in
/// place of the page, `globalThis.__TOLVEK_BOUNDARY__` says which, and the same one hydrates.
/// The first copy also installs the router (router.mjs) for navigation in place. A bundle that
/// runs while the router waits for a page's modules (a navigation) hands `entries` to it instead,
/// with the route's boundaries as their `boundaries` property.
export function hydratePage({ createElement, hydrateRoot, flushSync, Component, Suspense }, entries, boundaries = null) {
  entries.boundaries = boundaries === null ? null : { Component, Suspense, ...boundaries };
  const router = currentRouter();
  if (router?.receive(entries)) return;
  const params = globalThis.__TOLVEK_ROUTE_PARAMS__ ?? {};
  const pageData = Object.hasOwn(globalThis, PAGE_DATA_GLOBAL) ? { data: globalThis[PAGE_DATA_GLOBAL] } : null;
  const searchParams = globalThis[SEARCH_PARAMS_GLOBAL] ?? {};
  const shown = globalThis[BOUNDARY_GLOBAL] ?? null;
  const withBoundaries = entries.boundaries === null ? null : { ...entries.boundaries, shown };
  const tree = pageTree(createElement, entries, params, pageData, searchParams, withBoundaries, pageKey(location.pathname));
  const existing = globalThis.__TOLVEK_ROOT__;
  if (existing) {
    router?.adopt(entries);
    const refresh = process.env.NODE_ENV === "production" ? undefined : globalThis.__TOLVEK_REFRESH__;
    // React unmounted the tree after an error it could not recover from: nothing is left to
    // refresh in place, so the new tree is mounted.
    const failed = globalThis.__TOLVEK_ROOT_FAILED__ === true;
    globalThis.__TOLVEK_ROOT_FAILED__ = false;
    if (refresh === undefined) {
      existing.render(tree);
    } else if (!refresh.refresh() || failed) {
      // React would match the new components to the old ones by their refresh ids and keep
      // their state; a new key (counted across copies of the bundle) mounts the page anew, as
      // an update does without the runtime.
      globalThis.__TOLVEK_REMOUNTS__ = (globalThis.__TOLVEK_REMOUNTS__ ?? 0) + 1;
      existing.render(createElement(Remount, { key: globalThis.__TOLVEK_REMOUNTS__ }, tree));
    }
    return;
  }
  globalThis.__TOLVEK_ROOT__ = hydrateRoot(hydrationContainer(document), tree, rootOptions());
  installRouter({ createElement, flushSync }, globalThis.__TOLVEK_ROOT__, entries);
}

function Remount({ children }) {
  return children;
}

// In development an error that React cannot recover from (a render error after hydration, a
// throw in an effect) shows the error overlay instead of leaving a blank page; production keeps
// React's own handling. process.env.NODE_ENV is replaced when the bundle is built.
// Written as a branch that is dead in production so that esbuild drops it while parsing, and
// the overlay (and its source-map reader) with it.
function rootOptions() {
  if (process.env.NODE_ENV !== "production") {
    return {
      onUncaughtError(error, info) {
        globalThis.__TOLVEK_ROOT_FAILED__ = true;
        showErrorOverlay(error, info?.componentStack ?? "");
      },
    };
  }
  return {};
}

/// Shows `error` over the page: its message, its stack and the component stack, then (when the
/// stack leads to the application's code) the place, the lines around it and an editor button.
/// With Fast Refresh the next component update takes the overlay away and updates the page in
/// place (React mounts again a tree that failed); without it the page is marked as an error
/// page, so that the hot-reload client reloads it on the next change.
export function showErrorOverlay(error, componentStack = "") {
  console.error(error);
  if (globalThis.__TOLVEK_REFRESH__ === undefined) globalThis.__TOLVEK_ERROR_PAGE__ = true;
  const message = error instanceof Error ? `${error.name}: ${error.message}` : String(error);
  const stack = error instanceof Error && typeof error.stack === "string" ? error.stack : "";
  let overlay = document.getElementById("tolvek-error-overlay");
  if (overlay === null) {
    overlay = document.createElement("div");
    overlay.id = "tolvek-error-overlay";
    overlay.setAttribute("role", "alert");
    overlay.style.cssText =
      "position:fixed;inset:0;z-index:2147483647;overflow:auto;padding:24px;background:rgba(24,24,27,.96);" +
      "color:#fafafa;font:14px/1.5 ui-monospace,SFMono-Regular,Menlo,monospace;white-space:pre-wrap";
    document.body.appendChild(overlay);
  }
  overlay.textContent = "";
  const title = document.createElement("h1");
  title.style.cssText = "margin:0 0 12px;font-size:18px;color:#f87171";
  title.textContent = "Tolvek: the page failed in the browser";
  const text = document.createElement("pre");
  text.style.cssText = "margin:0 0 12px;white-space:pre-wrap";
  const show = (frames, components) =>
    (text.textContent = [message, frames.startsWith(message) ? frames.slice(message.length).trim() : frames, components.trim()]
      .filter((part) => part !== "")
      .join("\n\n"));
  show(stack, componentStack);
  // The browser's stacks name places in the bundle; once the bundle's map is read they name
  // the application's files instead.
  void Promise.all([originalStack(stack), originalStack(componentStack)]).then(([frames, components]) => show(frames, components));
  const hint = document.createElement("p");
  hint.style.cssText = "margin:0;color:#a1a1aa";
  hint.textContent = "Fix the code and save: the page updates by itself.";
  overlay.append(title, text, hint);
  addSourceFrame(overlay, hint, error);
}

// Frames of a hydration bundle in a browser stack: its address, then line and column.
const BUNDLE_FRAME = /(https?:\/\/[^\s()]+\/__tolvek\/client\?[^\s():]*):(\d+):(\d+)/g;

/// Rewrites the frames of `stack` that point into a hydration bundle to the original file
/// (relative to the project root), line and column, from the inline source map at the end of
/// the bundle, which is fetched again (a browser keeps no script's text). Frames without a
/// mapping, and all of them when the map cannot be read, stay as they are.
export async function originalStack(stack) {
  const maps = new Map();
  for (const [, address] of stack.matchAll(BUNDLE_FRAME)) {
    if (!maps.has(address)) maps.set(address, await sourceMapOf(address));
  }
  return stack.replace(BUNDLE_FRAME, (frame, address, line, column) => {
    const map = maps.get(address);
    const found = map ? originalPosition(map, Number(line), Number(column)) : null;
    return found === null ? frame : `${found.source}:${found.line}:${found.column}`;
  });
}

// The SSR renderer marks a whole document (a root layout that renders <html>) with a comment
// right after its doctype; the document is then React's to hydrate. Otherwise the server placed
// the rendered fragment at the start of <body>, followed only by its own scripts, which React
// leaves alone at the end of a root container.
function hydrationContainer(doc) {
  for (const node of doc.childNodes) {
    if (node.nodeType === 8 && node.data === DOCUMENT_MARKER) return doc;
  }
  return doc.body;
}

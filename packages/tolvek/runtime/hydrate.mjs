// Browser side of a page's hydration bundle (bundled by client-renderer.mjs, never run by
// Node.js). React comes in as arguments: the bundle imports the application's own copy.
import { DOCUMENT_MARKER, PAGE_DATA_GLOBAL, pageTree, SEARCH_PARAMS_GLOBAL } from "./page-tree.mjs";

/// Hydrates the server-rendered page with the tree of `entries` (see page-tree.mjs), the route
/// parameters the server put in `globalThis.__TOLVEK_ROUTE_PARAMS__`, the query the SSR renderer
/// put in `globalThis.__TOLVEK_SEARCH_PARAMS__` (none: an empty query) and the page's server data
/// it put in `globalThis.__TOLVEK_PAGE_DATA__`, when the page has any. The first copy of a
/// bundle hydrates; a later copy (the hot-reload refresh loads the bundle again) renders its
/// new tree into the root the first copy created.
export function hydratePage({ createElement, hydrateRoot }, entries) {
  const params = globalThis.__TOLVEK_ROUTE_PARAMS__ ?? {};
  const pageData = Object.hasOwn(globalThis, PAGE_DATA_GLOBAL) ? { data: globalThis[PAGE_DATA_GLOBAL] } : null;
  const searchParams = globalThis[SEARCH_PARAMS_GLOBAL] ?? {};
  const tree = pageTree(createElement, entries, params, pageData, searchParams);
  const existing = globalThis.__TOLVEK_ROOT__;
  if (existing) {
    existing.render(tree);
    return;
  }
  globalThis.__TOLVEK_ROOT__ = hydrateRoot(hydrationContainer(document), tree);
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

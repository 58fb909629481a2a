// The element tree of a page: the layouts, outermost first, wrapped around the page. The SSR
// renderer and the browser's hydration bundle both build their tree with this one function, so
// the tree that hydrates is the tree that was rendered. It imports nothing: the caller passes
// the application's own `createElement`, because React must come from the application.

/// Text of the comment that the SSR renderer places right after the doctype of a whole
/// document, telling the browser bundle to hydrate the document rather than <body>.
export const DOCUMENT_MARKER = "tolvek-document";

/// The global through which the SSR renderer hands a page's server data to its hydration bundle.
export const PAGE_DATA_GLOBAL = "__TOLVEK_PAGE_DATA__";

/// The global through which the SSR renderer hands the request's query (`searchParams`) to the
/// hydration bundle; absent when the query is empty.
export const SEARCH_PARAMS_GLOBAL = "__TOLVEK_SEARCH_PARAMS__";

/// Returns the element tree of a page. `entries` lists `{ file, module }` for each layout from
/// the application root down, then the page; `file` (a project-relative path) only names the
/// module in errors. The page receives `{ params, searchParams }`, and `data` too when the page
/// has server data (`pageData` is `{ data }` then, null otherwise); each layout gets
/// `{ children, params, searchParams }`. `pageKey`, when given, is the page element's React key
/// (the browser keys it by path, so that a navigation to another path mounts the page afresh).
/// Throws an Error naming the file when a module has no component as its default export.
export function pageTree(createElement, entries, params, pageData = null, searchParams = {}, pageKey = undefined) {
  if (entries.length === 0) throw new Error("A page needs at least its page module.");
  const page = entries[entries.length - 1];
  const props = pageData === null ? { params, searchParams } : { params, searchParams, data: pageData.data };
  if (pageKey !== undefined) props.key = pageKey;
  let tree = createElement(defaultComponent(page, "page"), props);
  for (let index = entries.length - 2; index >= 0; index--) {
    tree = createElement(defaultComponent(entries[index], "layout"), { params, searchParams }, tree);
  }
  return tree;
}

function defaultComponent({ file, module }, role) {
  const component = module == null ? undefined : module.default;
  const isComponent =
    typeof component === "function" || (typeof component === "object" && component !== null && "$$typeof" in component);
  if (!isComponent) {
    throw new Error(
      `The ${role} module ${file} has no default export that is a React component; ` +
        `add \`export default function ${role === "page" ? "Page" : "Layout"}(...) { ... }\`.`,
    );
  }
  return component;
}

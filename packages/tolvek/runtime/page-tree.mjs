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

/// The global through which the SSR renderer tells the hydration bundle that it rendered a
/// boundary in place of the page: `{ kind: "error", index }` (the `index`th error boundary,
/// outermost first) or `{ kind: "notFound" }`; absent when it rendered the page.
export const BOUNDARY_GLOBAL = "__TOLVEK_BOUNDARY__";

/// The error an error boundary receives when the server rendered it in place of a failed page:
/// the browser never learns what went wrong on the server.
export const SERVER_ERROR_MESSAGE = "This page could not be rendered.";

/// A query (`URLSearchParams`) as the page receives it in `searchParams`: each key once, its
/// value a string, or an array of strings (in order) when the key is repeated.
export function searchParamsObject(query) {
  const object = {};
  for (const [key, value] of query) {
    const previous = Object.hasOwn(object, key) ? object[key] : undefined;
    const next = previous === undefined ? value : Array.isArray(previous) ? [...previous, value] : [previous, value];
    // Defined rather than assigned, so that a key such as "__proto__" is an ordinary key.
    Object.defineProperty(object, key, { value: next, enumerable: true, writable: true, configurable: true });
  }
  return object;
}

/// Returns the element tree of a page. `entries` lists `{ file, module }` for each layout from
/// the application root down, then the page; `file` (a project-relative path) names the module
/// in errors and places boundaries among the layouts. The page receives `{ params, searchParams }`,
/// and `data` too when the page has server data (`pageData` is `{ data }` then, null otherwise);
/// each layout gets `{ children, params, searchParams }`. Throws an Error naming the file when a
/// module has no component as its default export.
///
/// `boundaries` (null: none) adds the route's boundary files: `{ Suspense, Component, loading,
/// errors, notFound, shown }`, the first two from the application's React, `loading` and
/// `notFound` an entry or null, `errors` a list of entries, outermost first. A boundary sits
/// inside the layout of its own folder and around everything below it: `loading` as a Suspense
/// fallback, each of `errors` as an error boundary whose component gets `{ error, reset }`.
/// `shown` (see BOUNDARY_GLOBAL) renders a boundary in place of what it guards: the `index`th
/// error boundary holding the server's error, or `notFound` with `{ params, searchParams }`.
/// `pageKey`, when given, is the page element's React key (the browser keys it by path, so that
/// a navigation to another path mounts the page afresh).
export function pageTree(createElement, entries, params, pageData = null, searchParams = {}, boundaries = null, pageKey = undefined) {
  if (entries.length === 0) throw new Error("A page needs at least its page module.");
  const page = entries[entries.length - 1];
  const props = pageData === null ? { params, searchParams } : { params, searchParams, data: pageData.data };
  if (pageKey !== undefined) props.key = pageKey;
  let tree = createElement(defaultComponent(page, "page"), props);
  const wrappers = entries.slice(0, -1).map((entry) => ({ entry, role: "layout" }));
  if (boundaries !== null) wrappers.push(...boundaryWrappers(boundaries));
  // Outermost first: by folder, and within one folder the layout, then the error boundary, then
  // the loading fallback (so that a failed layout is caught by the folder above, and an error
  // while loading by the folder's own boundary).
  const rank = { layout: 0, error: 1, loading: 2, notFound: 3 };
  const order = wrappers
    .map((wrapper, at) => ({ ...wrapper, at, folderDepth: wrapper.entry.file.split("/").length }))
    .sort((a, b) => a.folderDepth - b.folderDepth || rank[a.role] - rank[b.role] || a.at - b.at);
  for (let index = order.length - 1; index >= 0; index--) {
    const { entry, role, serverError } = order[index];
    if (role === "layout") {
      tree = createElement(defaultComponent(entry, "layout"), { params, searchParams }, tree);
    } else if (role === "loading") {
      const fallback = createElement(defaultComponent(entry, "loading"), { params, searchParams });
      tree = createElement(boundaries.Suspense, { fallback }, tree);
    } else if (role === "error") {
      const ErrorBoundary = errorBoundaryClass(boundaries.Component, createElement);
      tree = createElement(ErrorBoundary, { fallback: defaultComponent(entry, "error"), serverError }, tree);
    } else {
      tree = createElement(defaultComponent(entry, "not-found"), { params, searchParams });
    }
  }
  return tree;
}

// The boundaries as wrappers of the page tree; the not-found boundary only when it is shown.
function boundaryWrappers({ loading, errors, notFound, shown = null }) {
  const wrappers = errors.map((entry, index) => ({
    entry,
    role: "error",
    serverError: shown?.kind === "error" && shown.index === index ? new Error(SERVER_ERROR_MESSAGE) : null,
  }));
  if (loading != null) wrappers.push({ entry: loading, role: "loading" });
  if (notFound != null && shown?.kind === "notFound") wrappers.push({ entry: notFound, role: "notFound" });
  return wrappers;
}

// The error boundary component of a React (its `Component` class), made once per React.
const errorBoundaries = new WeakMap();

function errorBoundaryClass(Component, createElement) {
  let ErrorBoundary = errorBoundaries.get(Component);
  if (ErrorBoundary !== undefined) return ErrorBoundary;
  ErrorBoundary = class TolvekErrorBoundary extends Component {
    constructor(props) {
      super(props);
      this.state = { error: props.serverError ?? null };
      this.reset = () => {
        // The server's error came with the page's data missing: only a new request renders
        // the page again.
        if (this.props.serverError != null && typeof location !== "undefined") location.reload();
        else this.setState({ error: null });
      };
    }

    static getDerivedStateFromError(error) {
      return { error };
    }

    render() {
      if (this.state.error === null) return this.props.children;
      return createElement(this.props.fallback, { error: this.state.error, reset: this.reset });
    }
  };
  errorBoundaries.set(Component, ErrorBoundary);
  return ErrorBoundary;
}

const COMPONENT_NAMES = { page: "Page", layout: "Layout", loading: "Loading", error: "ErrorPage", "not-found": "NotFound" };

function defaultComponent({ file, module }, role) {
  const component = module == null ? undefined : module.default;
  const isComponent =
    typeof component === "function" || (typeof component === "object" && component !== null && "$$typeof" in component);
  if (!isComponent) {
    throw new Error(
      `The ${role} module ${file} has no default export that is a React component; ` +
        `add \`export default function ${COMPONENT_NAMES[role]}(...) { ... }\`.`,
    );
  }
  return component;
}

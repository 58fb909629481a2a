// Types of the props and functions an application writes for tolvek: pages, layouts, a page's
// `load` in its server.ts, and API route handlers. Types only: import them with `import type`.
import type { ReactNode } from "react";

/// The route parameters of the matched route: each dynamic segment's raw text (not
/// percent-decoded); an optional segment that is absent is missing from the object.
export type RouteParams = Record<string, string | undefined>;

/// The query of the request: each key once, its value a string, or an array of strings (in
/// order) when the key is repeated. Empty when the request has no query.
export type SearchParams = Record<string, string | string[] | undefined>;

/// The props of a page's default export. `data` is what its server.ts `load` returned, after a
/// trip through JSON; it is present only when the page has such a `load`.
export interface PageProps<Params extends RouteParams = RouteParams, Data = undefined> {
  params: Params;
  searchParams: SearchParams;
  data: Data;
}

/// The props of a layout's default export.
export interface LayoutProps<Params extends RouteParams = RouteParams> {
  children: ReactNode;
  params: Params;
  searchParams: SearchParams;
}

/// What a page's `load` (exported by its neighbour server.ts) receives.
export interface LoadArgs<Params extends RouteParams = RouteParams> {
  params: Params;
  searchParams: SearchParams;
  /// The request the server received: method, full URL, headers (no body for pages).
  request: Request;
}

/// A value JSON carries unchanged: what a `load` may return to become the page's `data`.
export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };

/// A page's `load`: plain data for the page, or a Response that answers instead of the page
/// (`redirect(url)`, `notFound()` from "tolvek/server").
export type Load<Data = unknown, Params extends RouteParams = RouteParams> = (
  args: LoadArgs<Params>,
) => Data | Response | Promise<Data | Response>;

/// The second argument of an API route handler.
export interface RouteContext<Params extends RouteParams = RouteParams> {
  params: Params;
}

/// An API route handler, exported under its method's name (GET, POST, ...): a Response, or a
/// value sent as JSON with status 200.
export type RouteHandler<Params extends RouteParams = RouteParams> = (
  request: Request,
  context: RouteContext<Params>,
) => unknown;

/// A Response that sends the browser to `location`: 303 See Other by default. Returned by an
/// action, an API handler or a page's `load`.
export function redirect(location: string | URL, status?: number): Response;

/// Returned by a page's `load` when the page has nothing to show for this request: the server
/// answers with its 404 page "Route not found".
export function notFound(): Response;

/// Returned by an action: answers with `value` and tells the browser not to refresh the page's
/// data after the call.
export function noRefresh<Value>(value: Value): { readonly value: Value };

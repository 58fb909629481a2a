// Server helpers for application code (actions, API routes, pages' load functions):
// `import { redirect, notFound } from "tolvek/server"`. CommonJS, as the server renderers load packages
// through Node.js's require.
"use strict";

/// A Response that sends the browser to `location`: 303 See Other by default, which turns the
/// POST of a form into a GET of the page, so reloading it does not post again.
function redirect(location, status = 303) {
  return new Response(null, { status, headers: { location: String(location) } });
}

/// What a page's `load` returns when the page has nothing to show for this request (an unknown
/// record, say): the server answers with its 404 page "Route not found", as for an unknown path.
function notFound() {
  const response = new Response(null, { status: 404 });
  Object.defineProperty(response, Symbol.for("tolvek.notFound"), { value: true });
  return response;
}

/// What an action returns to answer with `value` (a plain value or a Response) while telling the
/// browser that called it not to refresh the page's data afterwards.
function noRefresh(value) {
  return { [NO_REFRESH]: true, value };
}

const NO_REFRESH = Symbol.for("tolvek.noRefresh");

module.exports = { noRefresh, notFound, redirect };

// Server helpers for application code (actions, API routes):
// `import { redirect } from "tolvek/server"`. CommonJS, as the server renderers load packages
// through Node.js's require.
"use strict";

/// A Response that sends the browser to `location`: 303 See Other by default, which turns the
/// POST of a form into a GET of the page, so reloading it does not post again.
function redirect(location, status = 303) {
  return new Response(null, { status, headers: { location: String(location) } });
}

module.exports = { redirect };

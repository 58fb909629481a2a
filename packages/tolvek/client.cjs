// Browser helpers for application code: `import { callAction } from "tolvek/client"`.
// CommonJS, so that the server renderers (which leave packages to Node.js's require) and the
// browser bundles (esbuild) load the same file.
"use strict";

/// The error `callAction` throws for an answer that is not a success: `status` is the HTTP
/// status, `message` the answer's text (for a failed action, the server's diagnostic).
class ActionError extends Error {
  constructor(status, message) {
    super(message || `The action failed with status ${status}`);
    this.name = "ActionError";
    this.status = status;
  }
}

/// Calls the server action `name` of the page at `options.path` (the current page by default)
/// with `body` sent as JSON, and resolves to its answer: the parsed JSON for a JSON answer,
/// otherwise its text (undefined when empty). An action that answers with a redirect navigates
/// there. Rejects with an ActionError carrying the status for any other answer than 2xx.
async function callAction(name, body = {}, options = {}) {
  const pagePath = options.path ?? globalThis.location.pathname;
  const url = `/__tolvek/action?path=${encodeURIComponent(pagePath)}&name=${encodeURIComponent(name)}`;
  const response = await fetch(url, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
    credentials: "same-origin",
  });
  if (response.redirected) {
    globalThis.location.assign(response.url);
    return undefined;
  }
  const text = await response.text();
  if (!response.ok) throw new ActionError(response.status, errorMessage(text));
  if (text === "") return undefined;
  const type = response.headers.get("content-type") ?? "";
  return /^application\/(.+\+)?json\b/i.test(type) ? JSON.parse(text) : text;
}

// A failed action answers with a script that logs the diagnostic, `console.error("...");`:
// the message is the diagnostic itself, its string literal decoded.
function errorMessage(text) {
  const logged = /^console\.error\("((?:[^"\\]|\\.)*)"\);$/s.exec(text);
  if (logged === null) return text;
  const escapes = { n: "\n", r: "\r", t: "\t", 0: "\0" };
  return logged[1].replace(/\\(?:u\{([0-9a-fA-F]+)\}|(.))/gs, (_, hex, char) =>
    hex !== undefined ? String.fromCodePoint(Number.parseInt(hex, 16)) : (escapes[char] ?? char),
  );
}

module.exports = { ActionError, callAction };

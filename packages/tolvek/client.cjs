// Browser helpers for application code: `import { callAction, Link, useRouter } from "tolvek/client"`.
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

// Navigation. The browser's router (runtime/router.mjs) is installed by the page's hydration
// bundle as `globalThis.__TOLVEK_ROUTER__`; without it (a page served without one, or on the
// server) links are plain links and the router's methods load documents. React is required
// where it is used: callAction works without it.

/// `href` with the base path (`globalThis.__TOLVEK_BASE_PATH__`, when a non-empty string) in
/// front, when `href` is an absolute path of this site ("/x", not "//host/x").
function withBasePath(href) {
  const base = basePath();
  if (base === "" || typeof href !== "string" || !href.startsWith("/") || href.startsWith("//")) return href;
  return base + href;
}

/// The application's path for the browser's `pathname`: the base path taken off its front.
function appPath(pathname) {
  const base = basePath();
  if (base !== "" && (pathname === base || pathname.startsWith(`${base}/`))) return pathname.slice(base.length) || "/";
  return pathname;
}

function basePath() {
  const base = globalThis.__TOLVEK_BASE_PATH__;
  return typeof base === "string" ? base.replace(/\/+$/, "") : "";
}

function currentRouter() {
  return globalThis.__TOLVEK_ROUTER__ ?? null;
}

// What a router's methods do on a page without one: document loads.
const documentRouter = {
  push: (url) => globalThis.location.assign(withBasePath(url)),
  replace: (url) => globalThis.location.replace(withBasePath(url)),
  back: () => globalThis.history.back(),
  forward: () => globalThis.history.forward(),
  refresh: () => {
    globalThis.location.reload();
    return Promise.resolve();
  },
  prefetch: () => {},
};

// The location while a page renders on the server: the SSR renderer keeps it per render.
function serverLocation() {
  const store = globalThis.__TOLVEK_SERVER_LOCATION__?.getStore();
  return store ?? { pathname: "/", search: "", searchParams: new URLSearchParams(), params: {} };
}

const noSubscription = () => () => {};

// The router's location snapshot ({ pathname, search, searchParams, params }); components
// that read it render again after each navigation.
function useLocationSnapshot() {
  const React = require("react");
  const router = currentRouter();
  if (router === null) return React.useSyncExternalStore(noSubscription, serverLocation, serverLocation);
  return React.useSyncExternalStore(router.subscribe, router.getSnapshot, router.getSnapshot);
}

/// The router: push, replace, back, forward, refresh (a Promise) and prefetch.
function useRouter() {
  return currentRouter() ?? documentRouter;
}

/// The path of the current page (without the base path).
function usePathname() {
  return useLocationSnapshot().pathname;
}

/// The query of the current page as URLSearchParams (do not change it).
function useSearchParams() {
  return useLocationSnapshot().searchParams;
}

/// The route parameters of the current page: name to raw segment.
function useParams() {
  return useLocationSnapshot().params;
}

// A left click without modifier keys on a link that opens in this window.
function navigatesInPlace(event, target, download) {
  return (
    !event.defaultPrevented &&
    event.button === 0 &&
    !event.metaKey &&
    !event.ctrlKey &&
    !event.shiftKey &&
    !event.altKey &&
    (target === undefined || target === "" || target === "_self") &&
    download === undefined
  );
}

/// A plain `<a href>` (the base path put in front of an absolute href) that, with the router,
/// navigates in place on a same-origin left click without modifier keys, and prefetches the
/// page on hover and focus, or as soon as it enters the viewport when `prefetch` is set.
function Link(props) {
  const React = require("react");
  const { href, prefetch = false, replace = false, scroll = true, onClick, onMouseEnter, onFocus, ...rest } = props;
  const anchor = React.useRef(null);
  const resolved = withBasePath(href);
  React.useEffect(() => {
    const router = currentRouter();
    if (!prefetch || router === null || typeof IntersectionObserver !== "function" || anchor.current === null) return undefined;
    const observer = new IntersectionObserver((seen) => {
      if (seen.some((entry) => entry.isIntersecting)) {
        observer.disconnect();
        router.prefetch(href);
      }
    });
    observer.observe(anchor.current);
    return () => observer.disconnect();
  }, [prefetch, href]);
  const sameOrigin = () => new URL(resolved, globalThis.location.href).origin === globalThis.location.origin;
  const warm = () => {
    const router = currentRouter();
    if (router !== null && sameOrigin()) router.prefetch(href);
  };
  return React.createElement("a", {
    ...rest,
    ref: anchor,
    href: resolved,
    onClick(event) {
      onClick?.(event);
      const router = currentRouter();
      if (router === null || !navigatesInPlace(event, rest.target, rest.download) || !sameOrigin()) return;
      event.preventDefault();
      void router[replace ? "replace" : "push"](href, { scroll });
    },
    onMouseEnter(event) {
      onMouseEnter?.(event);
      warm();
    },
    onFocus(event) {
      onFocus?.(event);
      warm();
    },
  });
}

module.exports = { ActionError, appPath, callAction, Link, useParams, usePathname, useRouter, useSearchParams, withBasePath };

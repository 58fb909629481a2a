// Browser helpers for application code: `import { callAction, Form, Link, useRouter } from "tolvek/client"`.
// CommonJS, so that the server renderers (which leave packages to Node.js's require) and the
// browser bundles (esbuild) load the same file. React is required only by the helpers that
// render, so that `callAction` alone never loads it.
"use strict";

/// The error `callAction` throws for an answer that is not a success: `status` is the HTTP
/// status; `message` the human text: the `error` (else `message`) string of a JSON answer, else
/// the answer's text (for a failed action, the server's diagnostic); `data` the parsed JSON of a
/// JSON answer, undefined otherwise.
class ActionError extends Error {
  constructor(status, message, data) {
    super(message || `The action failed with status ${status}`);
    this.name = "ActionError";
    this.status = status;
    this.data = data;
  }
}

// React, required on first use and kept: on the server every Link and hook of every render would
// otherwise resolve "react" again through Node's module lookup, which stats the file system.
let reactModule = null;
function react() {
  return (reactModule ??= require("react"));
}

// The answer header by which an action's `noRefresh(value)` (tolvek/server) asks the browser not
// to refresh the page after it.
const NO_REFRESH_HEADER = "x-tolvek-no-refresh";

/// Calls the server action `name` of the page at `options.path` (the current page by default)
/// with `body` and resolves to its answer: the parsed JSON for a JSON answer, otherwise its text
/// (undefined when empty). `body` is sent as JSON, or as it is when it is a FormData (multipart,
/// for files) or URLSearchParams. An action that answers with a redirect navigates there.
/// Otherwise, after a success, the page's data is refreshed in place through the client router
/// (`globalThis.__TOLVEK_ROUTER__.refresh()`, awaited) unless the action returned
/// `noRefresh(value)` or `options.refresh` is false. Rejects with an ActionError for any answer
/// other than 2xx.
async function callAction(name, body = {}, options = {}) {
  const raw = isFormBody(body);
  const response = await fetch(actionUrl(name, options.path), {
    method: "POST",
    headers: raw ? {} : { "content-type": "application/json" },
    body: raw ? body : JSON.stringify(body),
    credentials: "same-origin",
  });
  if (response.redirected) {
    globalThis.location.assign(response.url);
    return undefined;
  }
  const text = await response.text();
  const type = response.headers.get("content-type") ?? "";
  const json = /^application\/(.+\+)?json\b/i.test(type);
  if (!response.ok) throw actionError(response.status, text, json);
  const result = text === "" ? undefined : json ? JSON.parse(text) : text;
  if (options.refresh !== false && response.headers.get(NO_REFRESH_HEADER) === null) {
    try {
      await globalThis.__TOLVEK_ROUTER__?.refresh();
    } catch (error) {
      // The action has run: a refresh that fails leaves the page as it was, it does not undo it.
      console.error(error);
    }
  }
  return result;
}

/// The address of the action endpoint for the action `name` of the page at `pagePath` (the
/// current page by default), under the application's base path.
function actionUrl(name, pagePath = currentPagePath()) {
  return `${basePath()}/__tolvek/action?path=${encodeURIComponent(pagePath)}&name=${encodeURIComponent(name)}`;
}

// The path of the page being shown, without the base path: in the browser the location's, in
// the server render the path the renderer is answering.
function currentPagePath() {
  const pathname = globalThis.location?.pathname;
  return pathname === undefined ? serverLocation().pathname : appPath(pathname);
}

function isFormBody(body) {
  return (
    (typeof FormData !== "undefined" && body instanceof FormData) ||
    (typeof URLSearchParams !== "undefined" && body instanceof URLSearchParams)
  );
}

function actionError(status, text, json) {
  let data;
  if (json) {
    try {
      data = JSON.parse(text);
    } catch {
      data = undefined;
    }
  }
  const field = data !== null && typeof data === "object" ? (data.error ?? data.message) : undefined;
  return new ActionError(status, typeof field === "string" ? field : errorMessage(text), data);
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

// In the browser the document sets the global; on the server the renderer's environment holds
// the value the server checked, so server-rendered links match the hydrated ones.
function basePath() {
  const base = globalThis.__TOLVEK_BASE_PATH__ ?? (typeof process === "undefined" ? undefined : process.env?.TOLVEK_BASE_PATH);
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
  const React = react();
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
/// page on hover, focus and touch (a tap's click follows its touch by a tenth of a second or so,
/// and a touch screen gives no hover before it), or as soon as it enters the viewport when
/// `prefetch` is set.
function Link(props) {
  const React = react();
  const { href, prefetch = false, replace = false, scroll = true, onClick, onMouseEnter, onFocus, onTouchStart, ...rest } = props;
  const resolved = withBasePath(href);
  // A server render writes the anchor alone: its handlers, ref and effect only ever run in the
  // browser, and a page's links are rendered on every request.
  if (typeof document === "undefined") return React.createElement("a", { ...rest, href: resolved });
  const anchor = React.useRef(null);
  // The router finds out which page the link leads to before it is clicked.
  React.useEffect(() => {
    currentRouter()?.notice?.(href);
  }, [href]);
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
    onTouchStart(event) {
      onTouchStart?.(event);
      warm();
    },
  });
}


/// A hook in the shape of React's useActionState for the action `name`: returns
/// `[result, run, pending, error]`. `run(body)` calls the action (`callAction` with `options`),
/// keeps its answer as `result` (`initialResult` until then) or its ActionError as `error`
/// (cleared by the next success), and resolves to the answer, or undefined when it failed.
function useAction(name, initialResult, options = {}) {
  const { useCallback, useRef, useState } = react();
  const [state, setState] = useState({ result: initialResult, error: undefined, pending: false });
  const latest = useRef(options);
  latest.current = options;
  const run = useCallback(
    async (body) => {
      setState((previous) => ({ ...previous, pending: true }));
      try {
        const result = await callAction(name, body, latest.current);
        setState({ result, error: undefined, pending: false });
        return result;
      } catch (error) {
        setState((previous) => ({ result: previous.result, error, pending: false }));
        return undefined;
      }
    },
    [name],
  );
  return [state.result, run, state.pending, state.error];
}

/// The fields of a form as an action receives a URL-encoded post: each name once, a repeated
/// name as an array of its values. Nothing when the form holds a file (it is sent as it is).
function formFields(data) {
  const fields = {};
  for (const [key, value] of data) {
    if (typeof value !== "string") return null;
    if (!Object.hasOwn(fields, key)) fields[key] = value;
    else if (Array.isArray(fields[key])) fields[key].push(value);
    else fields[key] = [fields[key], value];
  }
  return fields;
}

/// `<Form action="createNote">`: a `<form method="post">` whose address is the action endpoint
/// of the action for the current page (`path` names another page), so it works without
/// JavaScript: the server answers the post with a 303 back to the page, or to the redirect the
/// action returns. With JavaScript it submits through `callAction` without leaving the page
/// (its fields as JSON, or multipart when it holds a file), disables its fields while the
/// action runs, and calls `onResult(result)` or `onError(error)`. `children` may be a function
/// of `{ pending, result, error }`. Other props go to the `<form>`.
function Form({ action, path, onResult, onError, children, ...props }) {
  const { createElement } = react();
  const [result, run, pending, error] = useAction(action, undefined, { path });
  const onSubmit = (event) => {
    if (typeof props.onSubmit === "function") props.onSubmit(event);
    if (event.defaultPrevented) return;
    event.preventDefault();
    const data = new FormData(event.currentTarget, event.nativeEvent?.submitter ?? undefined);
    void run(formFields(data) ?? data);
  };
  const state = { pending, result, error };
  usePassOn(state, onResult, onError);
  return createElement(
    "form",
    {
      ...props,
      method: "post",
      action: `${actionUrl(action, path)}&form=1`,
      onSubmit,
      "aria-busy": pending ? "true" : undefined,
    },
    createElement(
      "fieldset",
      { disabled: pending, style: { border: 0, margin: 0, padding: 0, minWidth: 0 } },
      typeof children === "function" ? children(state) : children,
    ),
  );
}

// Calls `onResult` or `onError` once per settled call of the Form's action.
function usePassOn(state, onResult, onError) {
  const { useEffect, useRef } = react();
  const wasPending = useRef(false);
  useEffect(() => {
    if (state.pending) {
      wasPending.current = true;
      return;
    }
    if (!wasPending.current) return;
    wasPending.current = false;
    if (state.error !== undefined) onError?.(state.error);
    else onResult?.(state.result);
  }, [state.pending]);
}

module.exports = {
  ActionError,
  Form,
  Link,
  actionUrl,
  appPath,
  callAction,
  useAction,
  useParams,
  usePathname,
  useRouter,
  useSearchParams,
  withBasePath,
};

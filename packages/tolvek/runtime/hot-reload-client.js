// The hot-reload client: the script that every development page ends with (and the
// development error page too). It opens "/__tolvek/hmr" and, as each message asks, swaps the
// text of the page's style element (fetched alone from "/__tolvek/styles"), loads an update of
// the saved modules or a fresh client bundle (a component update) or reloads the page; an error
// page reloads on any message, since the change may be its fix. An update that fails shows the
// failure over the live page instead.
//
// The server reads this file once when `tolvek dev` starts and sends its parts, inline and as
// they stand, in a <script> element: "handlers", then one way of connecting, then "end". The
// way of connecting is "connect-again" (a dropped connection is opened again after a pause that
// doubles up to five seconds, and the page reloads once it is back, since messages may have
// been missed meanwhile), or "connect-once" when TOLVEK_HMR_RECONNECT=0 (one connection for the
// life of the page). With TOLVEK_HMR_OVERLAY=0 the element first sets
// `globalThis.__TOLVEK_HMR_RELOAD_ON_FAILURE__`, and a failed update reloads the page. A part runs
// from its marker line to the next one; what comes before the first marker (this comment) is not
// sent.
// @part handlers
(() => {
  // The base path the server is mounted under ("" at the root): in front of every address, and
  // taken off the page's path where an endpoint asks for the application's path.
  const base = typeof globalThis.__TOLVEK_BASE_PATH__ === "string" ? globalThis.__TOLVEK_BASE_PATH__ : "";
  const pagePath = () =>
    base !== "" && location.pathname.startsWith(base) ? location.pathname.slice(base.length) || "/" : location.pathname;
  const protocol = location.protocol === "https:" ? "wss" : "ws";
  const address = protocol + "://" + location.host + base + "/__tolvek/hmr";
  const reload = () => location.reload();
  // The style element's text from the development endpoint that builds the page's styles alone;
  // the page fetched again in full when the endpoint is not there (TOLVEK_HMR_STYLES=page).
  const refreshStyles = async () => {
    try {
      const response = await fetch(base + "/__tolvek/styles?path=" + encodeURIComponent(pagePath()));
      if (response.status === 404) return await refreshStylesFromPage();
      const current = document.querySelector("style[data-tolvek-css]");
      if (!response.ok) {
        await showFailure();
      } else if (current) {
        // The same text again (a component saved without new classes) is left alone: setting it
        // would have the browser compute every element's style again for nothing.
        const text = await response.text();
        if (current.textContent !== text) current.textContent = text;
      } else {
        reload();
      }
    } catch {
      reload();
    }
  };
  const refreshStylesFromPage = async () => {
    const response = await fetch(location.href, { headers: { accept: "text/html" } });
    const html = await response.text();
    const fetched = new DOMParser().parseFromString(html, "text/html");
    const next = fetched.querySelector("style[data-tolvek-css]");
    const current = document.querySelector("style[data-tolvek-css]");
    if (next && current) {
      current.replaceWith(next);
    } else {
      reload();
    }
  };
  // An update that fails (its code does not build, or the page no longer renders) shows the
  // development error page of this path over the live page, which keeps its state; the next
  // component update takes it away, and its fresh bundle updates the page in place. Reloads
  // instead when the path answers anything but that error page, or with TOLVEK_HMR_OVERLAY=0.
  const overlayId = "tolvek-error-overlay";
  const showFailure = async () => {
    if (globalThis.__TOLVEK_HMR_RELOAD_ON_FAILURE__) return reload();
    try {
      const response = await fetch(location.href, { headers: { accept: "text/html" } });
      const html = await response.text();
      const failure = new DOMParser().parseFromString(html, "text/html").querySelector("main");
      if (response.status !== 500 || failure === null || !html.includes("globalThis.__TOLVEK_ERROR_PAGE__ = true;")) {
        return reload();
      }
      let overlay = document.getElementById(overlayId);
      if (overlay === null) {
        overlay = document.createElement("div");
        overlay.id = overlayId;
        overlay.setAttribute("role", "alert");
        overlay.style.cssText =
          "position:fixed;inset:0;z-index:2147483647;overflow:auto;padding:24px;background:rgba(24,24,27,.96);" +
          "color:#fafafa;font:14px/1.5 ui-monospace,SFMono-Regular,Menlo,monospace";
        document.body.appendChild(overlay);
      }
      overlay.replaceChildren(...failure.childNodes);
      // The editor button asks from here: a form post would leave the page and its state.
      for (const form of overlay.querySelectorAll("form")) {
        form.addEventListener("submit", (event) => {
          event.preventDefault();
          fetch(form.action, { method: "POST" }).catch(() => {});
        });
      }
    } catch {
      reload();
    }
  };
  // Settles once the component update's script has run (or failed to load), for at most two
  // seconds; null when none is loading.
  let componentsLoading = null;
  const loadScript = (src) => {
    const script = document.createElement("script");
    script.type = "module";
    script.src = src;
    let settle;
    const loading = new Promise((resolve) => (settle = resolve));
    componentsLoading = Promise.race([loading, new Promise((resolve) => setTimeout(resolve, 2000))]);
    script.onload = settle;
    script.onerror = () => {
      settle();
      return showFailure();
    };
    document.body.appendChild(script);
  };
  const bundleAddress = () => base + "/__tolvek/client?path=" + encodeURIComponent(pagePath()) + "&t=" + Date.now();
  // A page whose modules are kept in the registry of shared modules, and that uses every file
  // saved, asks for an update of those files alone: it runs them again and has Fast Refresh
  // swap them in, or, when it cannot (hot-update.mjs), calls __TOLVEK_HMR_WHOLE_BUNDLE__ for
  // the whole bundle. The server answers with the whole bundle itself when it makes no update.
  globalThis.__TOLVEK_HMR_WHOLE_BUNDLE__ = () => loadScript(bundleAddress());
  // Whether the saved file at `path` (absolute) is one of the page's modules: the registry names
  // them relative to the project root.
  const inPage = (registry, path) => {
    for (const id of registry.keys()) if (path.endsWith("/" + id)) return true;
    return false;
  };
  const refreshComponents = (paths) => {
    // A fresh bundle that still fails shows its failure again.
    document.getElementById(overlayId)?.remove();
    const registry = globalThis.__TOLVEK_MODULES__;
    const saved = Array.isArray(paths) ? paths.filter((path) => typeof path === "string") : [];
    // Files the page does not use (a route handler, a server module) are not built for it.
    if (saved.length === 0 || registry === undefined || !saved.every((path) => inPage(registry, path))) {
      return loadScript(bundleAddress());
    }
    loadScript(bundleAddress() + "&update=" + encodeURIComponent(saved.join("\n")));
  };
  const onMessage = (event) => {
    const message = JSON.parse(event.data);
    if (globalThis.__TOLVEK_ERROR_PAGE__) {
      reload();  // an error page has nothing to refresh: the fix may be this very change
    } else if (message.type === "css-update") {
      // A component save that may have changed the classes in use is followed by a style update:
      // the styles are asked for once the component update has run, so that the two do not
      // compete for the machine while the page waits for the update.
      if (componentsLoading === null) refreshStyles();
      else componentsLoading.then(refreshStyles);
    } else if (message.type === "component-update") {
      refreshComponents(message.paths);
    } else {
      reload();
    }
  };
// @part connect-again
  let pause = 250;
  const connect = (again) => {
    const socket = new WebSocket(address);
    socket.addEventListener("open", () => {
      if (again) reload();
      pause = 250;
    });
    socket.addEventListener("message", onMessage);
    socket.addEventListener("close", () => {
      setTimeout(() => connect(true), pause);
      pause = Math.min(pause * 2, 5000);
    });
  };
  connect(false);
// @part connect-once
  const socket = new WebSocket(address);
  socket.addEventListener("message", onMessage);
// @part end
})();

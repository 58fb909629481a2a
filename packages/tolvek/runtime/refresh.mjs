// Browser side of React Fast Refresh in development bundles (bundled into the React prelude by
// client-renderer.mjs, never run by Node.js).
//
// Every application module of a development bundle is compiled with react-refresh's Babel
// transform, which registers its components (`$RefreshReg$`) and the hooks they call
// (`$RefreshSig$`), and ends with a report of its exports and of a hash of its source
// (`module`). The hot-reload client runs a fresh copy of the bundle on each component update:
// its modules run again and register their new components under the same ids, and
// hydrate.mjs then asks `refresh()` whether React can swap them in place, keeping state.
import * as runtime from "react-refresh/runtime";

/// Installs the refresh runtime into React's global hook (it must run before react-dom is
/// evaluated, so that React connects to it) and defines `globalThis.__TOLVEK_REFRESH__`, the
/// registry the transformed modules report to. A later copy of the prelude finds it installed
/// and leaves it alone.
export function installFastRefresh() {
  if (globalThis.__TOLVEK_REFRESH__ !== undefined) return;
  runtime.injectIntoGlobalHook(globalThis);
  const hashes = new Map(); // module id -> hash of the source it last ran
  let changed = []; // { id, boundary } of modules whose source changed since their last run
  globalThis.__TOLVEK_REFRESH__ = {
    register(type, id) {
      runtime.register(type, id);
    },
    signature() {
      return runtime.createSignatureFunctionForTransform();
    },
    module(id, hash, exports) {
      const previous = hashes.get(id);
      hashes.set(id, hash);
      if (previous !== undefined && previous !== hash) changed.push({ id, boundary: isRefreshBoundary(exports) });
    },
    /// Whether every module whose source changed since `refresh` was last asked exports only
    /// components (nothing changed counts as yes).
    inPlace() {
      return changed.every((module) => module.boundary);
    },
    /// After a fresh copy of the bundle ran: when every module whose source changed exports
    /// only components, has React re-render the changed components in place (state kept) and
    /// returns true; otherwise returns false and the caller re-renders the page from scratch,
    /// since other exports (constants, helpers, stores) may be held by code that is not
    /// re-rendered.
    refresh() {
      const inPlace = changed.every((module) => module.boundary);
      changed = [];
      if (inPlace) runtime.performReactRefresh();
      return inPlace;
    },
  };
}

// A module whose exports are all components (and which has at least one) can be swapped in
// place: nothing else can be holding on to a value it exports.
function isRefreshBoundary(exports) {
  let any = false;
  for (const name of Object.keys(exports)) {
    any = true;
    if (!runtime.isLikelyComponentType(exports[name])) return false;
  }
  return any;
}

// Browser side of a hot-reload update (bundled into each update by client-bundle.mjs, never run
// by Node.js): the modules saved since the page loaded its bundle, run again on their own, with
// React Fast Refresh swapping their components in place.
// Reached through their globals: an update carries no copy of the router or of the registry's
// code (router.mjs, shared-modules.mjs).
const MODULES_GLOBAL = "__TOLVEK_MODULES__";
const ROUTER_GLOBAL = "__TOLVEK_ROUTER__";

/// Runs the updated `modules` (`{ id, load }`, `load` running the module's new code and returning
/// its exports) in place of the ones the page holds and has React refresh their components,
/// keeping state. Returns true when that was done; false, having changed nothing the page
/// shows, when the page needs the whole bundle instead, which it then asks the hot-reload
/// client for (`__TOLVEK_HMR_WHOLE_BUNDLE__`): a module the page does not use
/// (its code would run here for nothing), a module that imports one the page has not loaded or
/// that throws while it runs, a module that exports something besides components (values held
/// by code that does not re-render; the whole bundle mounts the page afresh), and a page whose
/// tree React gave up after an error.
export function applyUpdate(modules) {
  if (updateInPlace(modules)) return true;
  globalThis.__TOLVEK_HMR_WHOLE_BUNDLE__?.();
  return false;
}

function updateInPlace(modules) {
  const registry = globalThis[MODULES_GLOBAL];
  const refresh = globalThis.__TOLVEK_REFRESH__;
  // (A client runtime the browser kept from an earlier version of the runtime may lack `inPlace`.)
  if (registry === undefined || typeof refresh?.inPlace !== "function" || globalThis.__TOLVEK_ROOT_FAILED__ === true) return false;
  if (!modules.every(({ id }) => registry.has(id))) return false;
  try {
    // A version no bundle's stand-in carries: the next whole bundle runs these modules again
    // under its own (the same code), and the modules that import them too.
    for (const { id, load } of modules) {
      const exports = load();
      // The registry's own exports back: the module's new code did not run.
      if (exports === registry.get(id).exports) return false;
      registry.set(id, { version: "update", exports });
    }
  } catch {
    // The whole bundle runs the modules again, and reports what they throw.
    return false;
  }
  if (!refresh.inPlace()) return false;
  refresh.refresh();
  // Bundles the router loaded before carry the old code of these modules.
  const router = globalThis[ROUTER_GLOBAL];
  router?.adopt(router.entries);
  return true;
}

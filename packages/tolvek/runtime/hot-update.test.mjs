import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { applyUpdate } from "./hot-update.mjs";

// The page as an update finds it: the registry of its modules, the refresh runtime, the router
// and the hot-reload client's way to the whole bundle, each recording what was asked of it.
function page({ registered = ["components/A.tsx"], boundary = true, rootFailed = false } = {}) {
  const seen = { refreshed: 0, adopted: 0, wholeBundles: 0 };
  const changed = [];
  globalThis.__TOLVEK_MODULES__ = new Map(registered.map((id) => [id, { version: "v1", exports: { old: true } }]));
  globalThis.__TOLVEK_REFRESH__ = {
    inPlace: () => changed.every((module) => module.boundary),
    refresh: () => (seen.refreshed++, changed.splice(0), true),
    report: (id) => changed.push({ id, boundary }),
  };
  globalThis.__TOLVEK_ROUTER__ = { entries: ["entries"], adopt: (entries) => (seen.adopted++, assert.deepEqual(entries, ["entries"])) };
  globalThis.__TOLVEK_HMR_WHOLE_BUNDLE__ = () => seen.wholeBundles++;
  if (rootFailed) globalThis.__TOLVEK_ROOT_FAILED__ = true;
  return seen;
}

afterEach(() => {
  for (const name of ["__TOLVEK_MODULES__", "__TOLVEK_REFRESH__", "__TOLVEK_ROUTER__", "__TOLVEK_HMR_WHOLE_BUNDLE__", "__TOLVEK_ROOT_FAILED__"]) {
    delete globalThis[name];
  }
});

// A module of the update: running it reports it to the refresh runtime, as the transformed code
// does, and gives its new exports.
const module = (id, { throws = false } = {}) => ({
  id,
  load: () => {
    if (throws) throw new Error("not loaded in this page");
    globalThis.__TOLVEK_REFRESH__.report(id);
    return { fresh: id };
  },
});

const rows = [
  { why: "components only: refreshed in place, the router's bundles forgotten", modules: [module("components/A.tsx")], applied: true, ran: true },
  { why: "a module the page does not use: not run, the whole bundle", modules: [module("components/B.tsx")], applied: false, ran: false },
  { why: "a module that fails while it runs: the whole bundle", modules: [module("components/A.tsx", { throws: true })], applied: false, ran: false },
  { why: "the registry's own exports back (the new code did not run): the whole bundle", modules: [{ id: "components/A.tsx", load: () => globalThis.__TOLVEK_MODULES__.get("components/A.tsx").exports }], applied: false, ran: false },
  { why: "other exports than components: the whole bundle mounts afresh", options: { boundary: false }, modules: [module("components/A.tsx")], applied: false, ran: true },
  { why: "a tree React gave up: the whole bundle mounts it", options: { rootFailed: true }, modules: [module("components/A.tsx")], applied: false, ran: false },
];
for (const row of rows) {
  test(`a hot-reload update: ${row.why}`, () => {
    const seen = page(row.options);
    assert.equal(applyUpdate(row.modules), row.applied);
    assert.deepEqual(seen, row.applied ? { refreshed: 1, adopted: 1, wholeBundles: 0 } : { refreshed: 0, adopted: 0, wholeBundles: 1 });
    // The registry holds the new exports once they ran, under a version no bundle carries.
    const kept = globalThis.__TOLVEK_MODULES__.get("components/A.tsx");
    assert.deepEqual(kept, row.ran ? { version: "update", exports: { fresh: "components/A.tsx" } } : { version: "v1", exports: { old: true } });
  });
}

test("a hot-reload update in a page without the refresh runtime or the registry asks for the whole bundle", () => {
  const seen = page();
  delete globalThis.__TOLVEK_REFRESH__;
  assert.equal(applyUpdate([module("components/A.tsx")]), false);
  delete globalThis.__TOLVEK_MODULES__;
  assert.equal(applyUpdate([module("components/A.tsx")]), false);
  assert.equal(seen.wholeBundles, 2);
});

// React on the server: one prebundled CommonJS file per React installation and mode, evaluated
// through a V8 code cache and registered in Node's module cache under the paths of the
// application's own react and react-dom, so every `require("react")` (the application's code, or
// any package in its node_modules) gets that one instance. Building the file loads the esbuild
// driver, once per installation.
import { readFileSync } from "node:fs";
import Module, { createRequire } from "node:module";
import path from "node:path";
import vm from "node:vm";
import { BUILD_FORMAT, buildTools, cacheFile, contentHash, loadEntry, storeEntry, writeAtomically } from "./build-cache.mjs";

const SERVER_REACT_MODULES = {
  react: "react",
  jsxRuntime: "react/jsx-runtime",
  jsxDevRuntime: "react/jsx-dev-runtime",
  reactDom: "react-dom",
  reactDomStatic: "react-dom/static",
  reactDomServer: "react-dom/server",
};

/// Loads React for server rendering from the prebundled file of this React installation
/// (`packages` from `findReact`) and mode, building it on first use, and registers it in
/// Node's module cache under the resolved paths of react, react/jsx-runtime,
/// react/jsx-dev-runtime, react-dom, react-dom/static and react-dom/server. Returns `{ React,
/// ReactDOMStatic, ReactDOMServer, modules, saveCodeCache }`: `modules` maps those specifiers to their exports;
/// `saveCodeCache` (or null) stores the V8 code cache and is best called after rendering, when
/// the functions that rendering needed have been compiled too.
export async function loadServerReact(project, packages, { cacheDir }) {
  const mode = process.env.NODE_ENV === "production" ? "production" : "development";
  const key = {
    format: BUILD_FORMAT,
    kind: "react",
    modules: Object.values(SERVER_REACT_MODULES),
    tools: buildTools(),
    mode,
    react: packages.react,
    reactDom: packages["react-dom"],
  };
  // A warm worker loads React once per installation and mode; a reinstalled React changes the
  // key's stamps (and the worker is replaced anyway, since the package files changed).
  const memoKey = JSON.stringify(key);
  const memo = loadedServerReact.get(memoKey);
  if (memo !== undefined) return { ...memo, saveCodeCache: null };
  const file = cacheFile(cacheDir, "react-server", { mode, react: packages.react.dir }, ".cjs");
  const stored = loadEntry(file, key);
  let entry = stored === null ? null : { text: stored.text(), extra: stored.extra };
  if (entry === null) {
    const { build } = await import("./esbuild-driver.mjs");
    const requires = Object.entries(SERVER_REACT_MODULES).map(([name, specifier]) => `${name}: require(${JSON.stringify(specifier)})`);
    const built = await build(project.root, {
      stdin: { contents: `module.exports = { ${requires.join(", ")} };\n`, resolveDir: project.root, loader: "js" },
      outfile: path.join(project.root, "__tolvek_react__.cjs"),
      format: "cjs",
      platform: "node",
      define: { "process.env.NODE_ENV": JSON.stringify(mode) },
      minifySyntax: true,
      minifyWhitespace: true,
    });
    // Where Node.js finds each module depends only on the installation the key names, so it is
    // worked out once, here, and kept with the entry.
    const resolved = Object.fromEntries(
      Object.values(SERVER_REACT_MODULES).map((specifier) => [specifier, project.require.resolve(specifier)]),
    );
    entry = { text: built.text, extra: { resolved } };
    storeEntry(file, key, [], entry.text, entry.extra);
  }
  const filename = file ?? path.join(project.root, "__tolvek_react__.cjs");
  const codeCache = file === null ? null : `${file}.v8`;
  const sourceId = contentHash(JSON.stringify(key));
  const { exports, saveCodeCache } = evaluateWithCodeCache(entry.text, filename, codeCache, sourceId);
  const modules = {};
  for (const [name, specifier] of Object.entries(SERVER_REACT_MODULES)) {
    const resolved = entry.extra.resolved[specifier];
    const registered = new Module(resolved, null);
    registered.filename = resolved;
    registered.paths = Module._nodeModulePaths(path.dirname(resolved));
    registered.exports = exports[name];
    registered.loaded = true;
    Module._cache[resolved] = registered;
    modules[specifier] = exports[name];
  }
  const loaded = { React: exports.react, ReactDOMStatic: exports.reactDomStatic, ReactDOMServer: exports.reactDomServer, modules };
  loadedServerReact.set(memoKey, loaded);
  return { ...loaded, saveCodeCache };
}

// React as loaded by this process, by the JSON text of its cache key.
const loadedServerReact = new Map();

// Evaluates CommonJS source through a V8 code cache kept in `codeCacheFile`: compiling the
// prebundled React from scratch is a large part of what loading it costs. V8 checks a code
// cache only against the length of the source, so the file starts with `sourceId` (naming the
// exact source) and a line feed, and a cache made for other source is never handed to V8; one
// from another V8 version is rejected by V8 itself. Either way it is made again.
function evaluateWithCodeCache(code, filename, codeCacheFile, sourceId) {
  let cachedData;
  if (codeCacheFile !== null) {
    try {
      const content = readFileSync(codeCacheFile);
      const newline = content.indexOf(10);
      if (newline > 0 && content.subarray(0, newline).toString("utf8") === sourceId) cachedData = content.subarray(newline + 1);
    } catch {
      cachedData = undefined;
    }
  }
  const script = new vm.Script(Module.wrap(code), { filename, cachedData });
  const module = new Module(filename, null);
  module.filename = filename;
  module.paths = Module._nodeModulePaths(path.dirname(filename));
  const nodeRequire = createRequire(filename);
  // React's server renderer requires "crypto" as it loads but uses it only to hash the keys of
  // form actions; loading it costs several milliseconds, so it is loaded on first use.
  let crypto = null;
  const lazyCrypto = new Proxy({}, { get: (_, name) => (crypto ??= nodeRequire("crypto"))[name] });
  const require = (specifier) => (specifier === "crypto" ? lazyCrypto : nodeRequire(specifier));
  script.runInThisContext().call(module.exports, module.exports, require, module, filename, path.dirname(filename));
  module.loaded = true;
  const stale = codeCacheFile !== null && (cachedData === undefined || script.cachedDataRejected === true);
  const save = () => writeAtomically(codeCacheFile, Buffer.concat([Buffer.from(`${sourceId}\n`), script.createCachedData()]));
  return { exports: module.exports, saveCodeCache: stale ? save : null };
}

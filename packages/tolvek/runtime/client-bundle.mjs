// The browser side of a page: its hydration bundle, React's browser build shared by every page
// (the prelude), and the client runtime that development bundles import it from. A build cache
// hit reads the stored bundle; a miss loads the esbuild driver, and for Fast Refresh the refresh
// transform, at that point.
import { realpathSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { BUILD_FORMAT, buildTools, cacheFile, contentHash, loadEntry, refreshTools, storeEntry } from "./build-cache.mjs";
import { findReact } from "./packages.mjs";
import { boundaryFileList, cacheDirectory, openProject, projectRelative } from "./project.mjs";
import { INLINE_MAP_MARKER } from "./source-map.mjs";

const hydrateModule = fileURLToPath(new URL("./hydrate.mjs", import.meta.url));
const refreshModule = fileURLToPath(new URL("./refresh.mjs", import.meta.url));

/// The esbuild options every build of pages' browser code shares: ES modules for the browser,
/// React's automatic JSX runtime, and style sheets left to the server's style element.
export const BROWSER_MODULE_OPTIONS = { format: "esm", platform: "browser", jsx: "automatic", loader: { ".css": "empty" } };

/// Returns a page's browser bundle as the bytes of a JSON string literal. The bundle is React's
/// browser build (`clientReactPrelude`, shared by every page) followed by an ES module that
/// imports the layouts and the page (`files`, outermost layout first), the route's boundary
/// files (`boundaries`, from `routeBoundaries`, or null) and `clientFile` (the route's
/// browser-only module, or null) for its effects, and hydrates the document with them
/// (hydrate.mjs). `define` maps expressions to replacement source text; `packages` are the
/// application's react and react-dom (`findReact`). React and ReactDOM are shared through a
/// global registry, so a second copy of the bundle (the hot-reload refresh) renders into the
/// first copy's root with the first copy's React.
///
/// A development bundle (not minified, NODE_ENV not "production") also carries, unless switched
/// off, React Fast Refresh (`fastRefreshEnabled`: the refresh runtime in the prelude, the
/// application's modules compiled with react-refresh's Babel transform; React then comes from
/// the client runtime endpoint instead of the prelude) and a source map of the application's
/// part (`sourceMapsEnabled`), inline at its end, without the sources' text.
export async function buildClientBundle(project, { files, boundaries = null, clientFile, minify, define, packages, cacheDir }) {
  const entry = hydrationEntry(project, files, clientFile, boundaries);
  const nodeEnv = JSON.parse(define["process.env.NODE_ENV"]);
  const refresh = fastRefreshEnabled(minify, nodeEnv);
  const sourceMaps = sourceMapsEnabled(minify, nodeEnv);
  const shared = !minify && nodeEnv !== "production" && sharedModulesEnabled();
  const reactPackages = { react: packages.react, reactDom: packages["react-dom"] };
  const extras = { ...(refresh ? { refresh } : {}), ...(sourceMaps ? { sourceMaps } : {}), ...(shared ? { shared } : {}) };
  const tools = refresh ? `${buildTools()}, ${refreshTools()}` : buildTools();
  const key = { format: BUILD_FORMAT, kind: "client", tools, root: project.root, entry, minify, define, ...reactPackages, ...extras };
  const file = cacheFile(cacheDir, "client", { root: project.root, entry, minify, ...extras }, ".json");
  const cached = loadEntry(file, key);
  if (cached !== null) return cached.body;
  // With Fast Refresh the prelude is not part of the bundle: the bundle imports it from the
  // client runtime endpoint, under an address that changes with its contents, so the browser
  // loads it once and a refresh fetches and runs only the application's code again.
  const prelude = refresh
    ? `import ${JSON.stringify(clientRuntimeAddress(packages, nodeEnv))};`
    : await clientReactPrelude(project, packages, { minify, nodeEnv, cacheDir, refresh });
  const { build } = await import("./esbuild-driver.mjs");
  const { refreshTransform } = refresh ? await import("./refresh-transform.mjs") : {};
  const { sharedModules } = shared ? await import("./shared-modules.mjs") : {};
  const buildOnce = async (unshared) => {
    const modules = shared ? sharedModules(project, unshared) : null;
    const result = await build(project.root, {
      stdin: { contents: entry, resolveDir: project.root, sourcefile: "tolvek-client-entry.js", loader: "js" },
      outfile: path.join(project.root, "__tolvek_client__.js"),
      ...BROWSER_MODULE_OPTIONS,
      minify,
      define,
      plugins: [sharedReactPlugin(project.root), ...(modules === null ? [] : [modules.plugin])],
      // Without the sources' text: a module's whole source would reach the browser, including
      // the parts the bundle leaves out. Stacks still name the files and lines.
      ...(sourceMaps ? { sourcemap: "external", sourcesContent: false } : {}),
      ...(refresh ? { transformSource: (source, contents, hash, loader) => refreshTransform(project, source, contents, hash, loader) } : {}),
    }, { cssModulesBase: path.dirname(project.appDir) });
    if (modules === null) return { built: result, cycles: [] };
    const { text, cycles } = modules.finish(result.text, result.metafile, result.inputs);
    return { built: { ...result, text }, cycles };
  };
  // The route's browser-only module runs with every copy of the bundle, for its effects.
  const ownModules = clientFile === null ? [] : [path.resolve(clientFile)];
  let { built, cycles } = await buildOnce(new Set(ownModules));
  // Modules that import themselves through others keep one copy per bundle.
  if (cycles.length > 0) ({ built } = await buildOnce(new Set([...ownModules, ...cycles])));
  let text = `${prelude}\n${built.text}`;
  // The application's part starts after the prelude's lines and the line break that joins them.
  if (built.map !== null) text += inlineSourceMap(built.map, lineCount(prelude) + 1);
  const encoded = Buffer.from(JSON.stringify(text));
  storeEntry(file, key, built.inputs, encoded);
  return encoded;
}

/// Returns a hot-reload update of the page's development bundle as the bytes of a JSON string
/// literal, or null when there is none to make (a production or minified bundle, Fast Refresh or
/// the sharing of modules switched off, TOLVEK_HMR_MODULE_UPDATES=0), and the caller builds the
/// whole bundle. The update is an ES module holding only `changed` (absolute paths of saved
/// application modules) and what they import from packages; the application modules they import
/// come from the page's registry (shared-modules.mjs, `updateModules`). Run in the page, it
/// swaps the changed modules in with Fast Refresh and exports `applied`: false when the page
/// has to load its whole bundle instead (hot-update.mjs). Not kept in the build cache: each save
/// makes its own.
export async function buildClientUpdate(project, { changed, minify, define }) {
  const nodeEnv = JSON.parse(define["process.env.NODE_ENV"]);
  if (changed.length === 0 || !fastRefreshEnabled(minify, nodeEnv) || !sharedModulesEnabled()) return null;
  if (process.env.TOLVEK_HMR_MODULE_UPDATES === "0") return null;
  const sourceMaps = sourceMapsEnabled(minify, nodeEnv);
  const { build, readSource } = await import("./esbuild-driver.mjs");
  const { refreshTransform } = await import("./refresh-transform.mjs");
  const { updateModules } = await import("./shared-modules.mjs");
  const { plugin, entry } = updateModules(project, changed);
  // Babel's transform of the saved modules is the longest step of an update: it starts beside
  // esbuild's own start (once the build's request is on its way) instead of when esbuild asks
  // for each module, whose load then takes the transform under way. The module is read and
  // hashed as the build reads it, so a file saved again meanwhile is simply transformed twice.
  setImmediate(() => {
    for (const file of changed) {
      try {
        const real = realpathSync(file);
        const source = readSource(real);
        if (source !== null) refreshTransform(project, real, source.contents, source.hash, source.loader).catch(() => {});
      } catch {
        // The build reports what cannot be read.
      }
    }
  });
  const built = await build(project.root, {
    stdin: { contents: entry, resolveDir: project.root, sourcefile: "tolvek-client-update.js", loader: "js" },
    outfile: path.join(project.root, "__tolvek_client__.js"),
    ...BROWSER_MODULE_OPTIONS,
    minify: false,
    define,
    plugins: [sharedReactPlugin(project.root), plugin],
    ...(sourceMaps ? { sourcemap: "external", sourcesContent: false } : {}),
    transformSource: (source, contents, hash, loader) => refreshTransform(project, source, contents, hash, loader),
  }, { cssModulesBase: path.dirname(project.appDir) });
  let text = built.text;
  if (built.map !== null) text += inlineSourceMap(built.map, 0);
  return Buffer.from(JSON.stringify(text));
}

/// The source of a page's hydration module: it imports React, the layouts and the page
/// (`files`, outermost layout first) and `clientFile` (the route's browser-only module, or
/// null) for its effects, and hydrates the document with them (hydrate.mjs).
export function hydrationEntry(project, files, clientFile, boundaries = null) {
  const entryOf = (file, name) => `{ file: ${JSON.stringify(projectRelative(project, file))}, module: ${name} }`;
  const lines = [
    `import { createElement } from "react";`,
    `import { hydrateRoot } from "react-dom/client";`,
    `import { flushSync } from "react-dom";`,
    `import { hydratePage } from ${JSON.stringify(hydrateModule)};`,
    ...files.map((file, index) => `import * as m${index} from ${JSON.stringify(file)};`),
    ...(clientFile === null ? [] : [`import ${JSON.stringify(clientFile)};`]),
  ];
  const entries = `[${files.map((file, index) => entryOf(file, `m${index}`)).join(", ")}]`;
  const boundaryFiles = boundaries === null ? [] : boundaryFileList(boundaries);
  if (boundaryFiles.length === 0) {
    lines.push(`hydratePage({ createElement, hydrateRoot, flushSync }, ${entries});`);
  } else {
    // The page's boundaries travel with it: the tree that hydrates must be the tree the server
    // rendered, boundaries included.
    const { loading, errors, notFound } = boundaries;
    const named = new Map(boundaryFiles.map((file, index) => [file, `b${index}`]));
    const entryOrNull = (file) => (file === null ? "null" : entryOf(file, named.get(file)));
    lines.push(
      `import { Component, Suspense } from "react";`,
      ...boundaryFiles.map((file) => `import * as ${named.get(file)} from ${JSON.stringify(file)};`),
      `hydratePage({ createElement, hydrateRoot, flushSync, Component, Suspense }, ${entries}, { loading: ${entryOrNull(loading)}, ` +
        `errors: [${errors.map(entryOrNull).join(", ")}], notFound: ${entryOrNull(notFound)} });`,
    );
  }
  return `${lines.join("\n")}\n`;
}

const PUBLIC_PREFIX = "TOLVEK_PUBLIC_";

/// Replacements for the browser, where there is no `process`: NODE_ENV ("production" when
/// `minify`), the public variables (TOLVEK_PUBLIC_*), and an empty `process.env` for every
/// other variable, which reads as undefined.
export function browserDefines(minify) {
  const nodeEnv = minify ? "production" : process.env.NODE_ENV || "development";
  const define = { "process.env.NODE_ENV": JSON.stringify(nodeEnv), "process.env": "{}" };
  for (const name of Object.keys(process.env).sort()) {
    if (name.startsWith(PUBLIC_PREFIX) && /^[A-Za-z_$][\w$]*$/.test(name)) {
      define[`process.env.${name}`] = JSON.stringify(process.env[name]);
    }
  }
  return define;
}

/// The address of the client runtime for the application's React (`packages`) in mode
/// `nodeEnv`: the base path (TOLVEK_BASE_PATH, which the server checked before starting),
/// "/__tolvek/client-runtime?v=" and a digest of what the runtime is built from, so that the
/// browser may keep it as long as it likes.
export function clientRuntimeAddress(packages, nodeEnv) {
  const key = clientReactPreludeKey(packages, { minify: false, nodeEnv, refresh: fastRefreshEnabled(false, nodeEnv) });
  return `${process.env.TOLVEK_BASE_PATH ?? ""}/__tolvek/client-runtime?v=${contentHash(JSON.stringify(key)).split("-")[1]}`;
}

/// Returns the client runtime of the project at `rootArgument` as the bytes of a JSON string
/// literal: the development prelude of its hydration bundles (React's browser build, with
/// React Fast Refresh unless it is switched off), which they import from
/// `clientRuntimeAddress`. Throws like `findReact` when React is missing.
export async function buildClientRuntime(rootArgument) {
  const project = openProject(rootArgument);
  const packages = findReact(project);
  const nodeEnv = process.env.NODE_ENV || "development";
  const prelude = await clientReactPrelude(project, packages, {
    minify: false,
    nodeEnv,
    cacheDir: cacheDirectory(project),
    refresh: fastRefreshEnabled(false, nodeEnv),
  });
  return Buffer.from(JSON.stringify(prelude));
}

/// Whether development bundles (not minified, `nodeEnv` not "production") get React Fast
/// Refresh; TOLVEK_FAST_REFRESH=0 turns it off, and a component update then mounts the page
/// afresh.
export function fastRefreshEnabled(minify, nodeEnv) {
  return !minify && nodeEnv !== "production" && process.env.TOLVEK_FAST_REFRESH !== "0";
}

/// Whether development bundles share each application module across the pages of a document
/// (shared-modules.mjs); TOLVEK_SHARED_MODULES=0 gives each page's bundle its own copy.
export function sharedModulesEnabled() {
  return process.env.TOLVEK_SHARED_MODULES !== "0";
}

/// Whether development bundles get a source map of the application's code;
/// TOLVEK_SOURCE_MAPS=0 turns it off.
export function sourceMapsEnabled(minify, nodeEnv) {
  return !minify && nodeEnv !== "production" && process.env.TOLVEK_SOURCE_MAPS !== "0";
}

// The number of line breaks in `text`.
function lineCount(text) {
  let count = 0;
  for (let at = text.indexOf("\n"); at !== -1; at = text.indexOf("\n", at + 1)) count++;
  return count;
}

// The comment that carries esbuild's source map (`mapText`) of the application's part of a
// bundle, whose first line follows `skippedLines` lines of the prelude. Only the application is
// mapped: a map of React's megabyte of development code would triple the bundle, and its
// frames are React's own. The lines before the application's part get empty mappings.
function inlineSourceMap(mapText, skippedLines) {
  const map = JSON.parse(mapText);
  map.mappings = ";".repeat(skippedLines) + map.mappings;
  return `\n${INLINE_MAP_MARKER}${Buffer.from(JSON.stringify(map)).toString("base64")}\n`;
}

// The React modules every hydration bundle needs, built once into the shared prelude.
const CLIENT_REACT_MODULES = ["react", "react/jsx-runtime", "react/jsx-dev-runtime", "react-dom", "react-dom/client"];

// Returns React's browser build for this React installation (`packages`), mode (`nodeEnv`) and
// minification, from the build cache or built now: a classic script that registers each of
// CLIENT_REACT_MODULES in `globalThis.__TOLVEK_SHARED_MODULES__`, unless an earlier copy did.
// Bundling and minifying react-dom is most of what a page's bundle costs to build, so pages
// share this one build (a production build of many pages pays for it once) and bundle only
// their own code.
//
// With `refresh` the prelude first installs React Fast Refresh (refresh.mjs), which has to be in
// place before react-dom is evaluated.
async function clientReactPrelude(project, packages, { minify, nodeEnv, cacheDir, refresh }) {
  const key = clientReactPreludeKey(packages, { minify, nodeEnv, refresh });
  const file = cacheFile(cacheDir, "client-react", { react: packages.react.dir, minify, nodeEnv, ...(refresh ? { refresh } : {}) }, ".js");
  const cached = loadEntry(file, key);
  if (cached !== null) return cached.text();
  const registrations = CLIENT_REACT_MODULES.map((specifier) => {
    const name = JSON.stringify(specifier);
    return `shared[${name}] || (shared[${name}] = require(${name}));`;
  });
  const { build } = await import("./esbuild-driver.mjs");
  const installRefresh = refresh ? `require(${JSON.stringify(refreshModule)}).installFastRefresh();\n` : "";
  const built = await build(project.root, {
    stdin: {
      contents: `${installRefresh}var shared = globalThis.__TOLVEK_SHARED_MODULES__ || (globalThis.__TOLVEK_SHARED_MODULES__ = {});\n${registrations.join("\n")}\n`,
      resolveDir: project.root,
      sourcefile: "tolvek-react.js",
      loader: "js",
    },
    outfile: path.join(project.root, "__tolvek_react__.js"),
    format: "iife",
    platform: "browser",
    minify,
    define: { "process.env.NODE_ENV": JSON.stringify(nodeEnv) },
  });
  // React's files are covered by the key; refresh.mjs and react-refresh are not.
  storeEntry(file, key, refresh ? built.inputs : [], built.text);
  return built.text;
}

// The cache key of the prelude: everything it is built from.
function clientReactPreludeKey(packages, { minify, nodeEnv, refresh }) {
  return {
    format: BUILD_FORMAT,
    kind: "client-react",
    tools: buildTools(),
    minify,
    nodeEnv,
    react: packages.react,
    reactDom: packages["react-dom"],
    ...(refresh ? { refresh } : {}),
  };
}

// Routes every import of react, react-dom and their subpaths, from any module, through a small
// module that takes the instance from `globalThis.__TOLVEK_SHARED_MODULES__`. The modules of
// the prelude are always there; any other subpath is taken from an earlier copy of a bundle
// when one registered it, and otherwise loaded from the application's own copy (found from the
// project root) and registered.
function sharedReactPlugin(root) {
  const namespace = "tolvek-shared";
  return {
    name: "tolvek-shared-react",
    setup(pluginBuild) {
      pluginBuild.onResolve({ filter: /^react(-dom)?(\/.*)?$/ }, (args) =>
        args.namespace === namespace ? undefined : { path: args.path, namespace },
      );
      pluginBuild.onLoad({ filter: /.*/, namespace }, (args) => {
        const name = JSON.stringify(args.path);
        if (CLIENT_REACT_MODULES.includes(args.path)) {
          return { contents: `module.exports = globalThis.__TOLVEK_SHARED_MODULES__[${name}];\n`, loader: "js" };
        }
        return {
          contents:
            `var shared = globalThis.__TOLVEK_SHARED_MODULES__ || (globalThis.__TOLVEK_SHARED_MODULES__ = {});\n` +
            `module.exports = shared[${name}] || (shared[${name}] = require(${name}));\n`,
          loader: "js",
          resolveDir: root,
        };
      });
    },
  };
}

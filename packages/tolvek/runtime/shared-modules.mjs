// One instance of each application module per document in development. Every page has its own
// development bundle, and a module that two pages import (a layout, a component, a context, a
// store) would otherwise run once in each: after a navigation in place the page navigated to
// would hold a second copy, with its own component types, its own context objects and its own
// module state. Loaded only when a development bundle is built.
//
// Each application module of a bundle is reached through a small stand-in that keeps the module's
// exports in `globalThis.__TOLVEK_MODULES__` under its project-relative file name and a version:
// the first bundle of the document that carries a version runs the module and registers it, and
// every later bundle with the same version takes the registered exports instead of running its
// own copy. A version covers the module's source and the sources of every application module it
// reaches, so a hot-reload refresh runs again exactly the modules whose code, or whose
// dependencies' code, changed, and keeps the others (and their state) as they are.
import { realpathSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { contentHash } from "./build-cache.mjs";
import { projectRelative } from "./project.mjs";

const packageDirectory = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const NAMESPACE = "tolvek-module";
const SOURCE_EXTENSIONS = new Set([".tsx", ".ts", ".mts", ".jsx", ".js", ".mjs"]);
// Stands for a module's version in the stand-in until the build has told what each module
// reaches; a version is written over it in place, with the same length, so that the bundle's
// source map stays right.
const VERSION_LENGTH = 16;
const PLACEHOLDER_PREFIX = "__tolvek_v_";
const PLACEHOLDER = new RegExp(`${PLACEHOLDER_PREFIX}(\\d{${VERSION_LENGTH - PLACEHOLDER_PREFIX.length}})`, "g");

/// Returns `{ plugin, finish }` for one build of `project`'s code. `plugin` puts a stand-in in
/// front of each application module (a JavaScript or TypeScript file outside node_modules and
/// outside the tolvek package), except the files of `unshared` (absolute paths); `finish(text,
/// metafile, inputs)` writes the versions into the built `text` from esbuild's `metafile` and
/// the build's fingerprinted `inputs` (`{ file, hash }` for each application source), and
/// returns `{ text, cycles }`: `cycles` lists the shared modules that import themselves through
/// other modules. A module in a cycle cannot be shared (its stand-in would be asked for its
/// exports before it has them), so the caller builds again with those files in `unshared`.
export function sharedModules(project, unshared = new Set()) {
  const files = []; // shared files, by the number in their placeholder
  const numbers = new Map();
  const plugin = {
    name: "tolvek-shared-modules",
    setup(pluginBuild) {
      pluginBuild.onResolve({ filter: /.*/ }, async (args) => {
        if (args.pluginData?.tolvekSharedModules === true) return undefined;
        if (args.namespace === NAMESPACE) return { path: args.path };
        if (args.importer.split(path.sep).includes("node_modules")) return undefined;
        // The runtime's own modules import only each other, React and packages: none of that is
        // shared, and asking esbuild to resolve each of their imports first would cost a round
        // trip each, one after another down the import chain.
        if (ownModule(project, args.importer)) return undefined;
        const resolved = await resolveAsEsbuild(pluginBuild, args);
        if (resolved.errors.length > 0 || resolved.namespace !== "file" || !shareable(project, resolved.path, unshared)) return resolved;
        // A module that imports itself (the refresh transform's report of its exports) reads
        // its own namespace, not the stand-in's.
        if (resolved.path === args.importer) return resolved;
        return { path: resolved.path, namespace: NAMESPACE, sideEffects: resolved.sideEffects };
      });
      pluginBuild.onLoad({ filter: /.*/, namespace: NAMESPACE }, (args) => {
        let number = numbers.get(args.path);
        if (number === undefined) {
          number = files.length;
          files.push(args.path);
          numbers.set(args.path, number);
        }
        const placeholder = PLACEHOLDER_PREFIX + String(number).padStart(VERSION_LENGTH - PLACEHOLDER_PREFIX.length, "0");
        return { contents: standIn(projectRelative(project, args.path), placeholder, args.path), loader: "js", resolveDir: path.dirname(args.path) };
      });
    },
  };
  const finish = (text, metafile, inputs) => {
    const graph = importGraph(project.root, metafile);
    const hashes = new Map(inputs.filter((input) => input.hash !== undefined).map((input) => [input.file, input.hash]));
    const versions = [];
    const cycles = [];
    for (const file of files) {
      const reached = reachable(graph, file);
      if (reached.has(file)) cycles.push(file);
      reached.add(file);
      const sources = [...reached].sort().map((each) => `${projectRelative(project, each)}:${hashes.get(each) ?? ""}`);
      versions.push(contentHash(sources.join("\n")).split("-")[1].padStart(VERSION_LENGTH, "0").slice(-VERSION_LENGTH));
    }
    return { text: text.replace(PLACEHOLDER, (placeholder, number) => versions[Number(number)] ?? placeholder), cycles };
  };
  return { plugin, finish };
}

/// Returns `{ plugin, entry }` for a hot-reload update of `changed` (absolute paths of the
/// application modules saved since the page loaded its bundle): a build of those modules alone.
/// Every other application module they import is taken from the document's registry as it is,
/// without its code (a module that is not there makes the update fail, and the caller loads the
/// whole bundle instead). `entry` is the update's source: it hands the changed modules, each
/// loaded only when called, to `applyUpdate` (hot-update.mjs) under the project-relative names
/// the registry knows them by, and exports whether the update was applied in place.
export function updateModules(project, changed) {
  // By their real paths too: esbuild resolves links, and a project reached through one would
  // otherwise have the saved modules taken from the registry as well.
  const ownModules = new Set(changed.flatMap((file) => [file, realPath(file)]));
  const updateModule = path.join(packageDirectory, "runtime", "hot-update.mjs");
  const plugin = {
    name: "tolvek-update-modules",
    setup(pluginBuild) {
      pluginBuild.onResolve({ filter: /.*/ }, async (args) => {
        if (args.pluginData?.tolvekSharedModules === true) return undefined;
        if (args.namespace === REGISTERED_NAMESPACE) return { path: args.path };
        // What the entry names by absolute path, and a module's import of itself (the refresh
        // footer's), need no resolution: asking esbuild would cost a round trip each, one after
        // another, while the page waits. Links are resolved as esbuild would.
        if (args.path === args.importer) return { path: args.path };
        if (path.isAbsolute(args.path) && (args.path === updateModule || ownModules.has(args.path))) {
          return { path: realPath(args.path) };
        }
        if (args.importer.split(path.sep).includes("node_modules") || ownModule(project, args.importer)) return undefined;
        const resolved = await resolveAsEsbuild(pluginBuild, args);
        if (resolved.errors.length > 0 || resolved.namespace !== "file") return resolved;
        if (ownModules.has(resolved.path) || ownModules.has(realPath(resolved.path))) return resolved;
        if (!shareable(project, resolved.path, new Set())) return resolved;
        return { path: resolved.path, namespace: REGISTERED_NAMESPACE };
      });
      pluginBuild.onLoad({ filter: /.*/, namespace: REGISTERED_NAMESPACE }, (args) => ({
        contents: registered(projectRelative(project, args.path)),
        loader: "js",
      }));
    },
  };
  const modules = changed.map(
    (file) =>
      `{ id: ${JSON.stringify(projectRelative(project, file))}, load: () => require(${JSON.stringify(file)}) }`,
  );
  const entry = [
    `import { applyUpdate } from ${JSON.stringify(updateModule)};`,
    `export const applied = applyUpdate([${modules.join(", ")}]);`,
    ``,
  ].join("\n");
  return { plugin, entry };
}

const REGISTERED_NAMESPACE = "tolvek-registered";

function realPath(file) {
  try {
    return realpathSync(file);
  } catch {
    return file;
  }
}

// A module of an update that is not itself updated: the registry's exports, which the page's
// modules already use.
function registered(id) {
  return [
    `var kept = globalThis.__TOLVEK_MODULES__ && globalThis.__TOLVEK_MODULES__.get(${JSON.stringify(id)});`,
    `if (kept === undefined) throw new Error(${JSON.stringify(`${id} is not loaded in this page`)});`,
    `module.exports = kept.exports;`,
    ``,
  ].join("\n");
}

// What esbuild resolves the import `args` to by itself: the marker keeps these plugins out of it.
function resolveAsEsbuild(pluginBuild, args) {
  return pluginBuild.resolve(args.path, {
    kind: args.kind,
    importer: args.importer,
    namespace: args.namespace,
    resolveDir: args.resolveDir,
    pluginData: { tolvekSharedModules: true },
  });
}

// Whether the module at `file` goes through a stand-in: the application's own sources, not the
// tolvek package's (whose browser modules keep their state in globals of their own).
function shareable(project, file, unshared) {
  if (!SOURCE_EXTENSIONS.has(path.extname(file)) || unshared.has(file)) return false;
  if (file.split(path.sep).includes("node_modules")) return false;
  return !ownModule(project, file);
}

// True for a file of the tolvek package outside the project (the package's own modules, which
// are never shared).
function ownModule(project, file) {
  return file.startsWith(`${packageDirectory}${path.sep}`) && !file.startsWith(`${project.root}${path.sep}`);
}

// The stand-in of the module at `file` (`id` relative to the project): CommonJS, so that the
// module's own code, which esbuild then wraps in a function, runs only when no bundle before
// registered this version of it.
function standIn(id, placeholder, file) {
  return [
    `var modules = globalThis.__TOLVEK_MODULES__ || (globalThis.__TOLVEK_MODULES__ = new Map());`,
    `var kept = modules.get(${JSON.stringify(id)});`,
    `if (kept === undefined || kept.version !== ${JSON.stringify(placeholder)}) {`,
    `  kept = { version: ${JSON.stringify(placeholder)}, exports: require(${JSON.stringify(file)}) };`,
    `  modules.set(${JSON.stringify(id)}, kept);`,
    `}`,
    `module.exports = kept.exports;`,
    ``,
  ].join("\n");
}

// The application files each built module imports, by absolute path, from esbuild's metafile
// (whose inputs are named relative to `root`, or "namespace:path" outside the file namespace);
// a stand-in counts as the file it stands for.
function importGraph(root, metafile) {
  const fileOf = (name) => {
    if (name.startsWith(`${NAMESPACE}:`)) return name.slice(NAMESPACE.length + 1);
    if (/^[\w-]+:/.test(name) || /^<.*>$/.test(name)) return null;
    return path.resolve(root, name);
  };
  const graph = new Map();
  for (const [name, input] of Object.entries(metafile.inputs)) {
    const from = fileOf(name);
    if (from === null) continue;
    const edges = graph.get(from) ?? new Set();
    for (const imported of input.imports) {
      const to = imported.external ? null : fileOf(imported.path);
      if (to !== null && to !== from) edges.add(to);
    }
    graph.set(from, edges);
  }
  return graph;
}

// The files reached from `file` by one import or more.
function reachable(graph, file) {
  const reached = new Set();
  const pending = [...(graph.get(file) ?? [])];
  while (pending.length > 0) {
    const next = pending.pop();
    if (reached.has(next)) continue;
    reached.add(next);
    for (const further of graph.get(next) ?? []) pending.push(further);
  }
  return reached;
}

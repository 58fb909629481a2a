// The application's server modules (pages, layouts, route handlers, actions, `load`): bundled
// into one CommonJS module on a build cache miss (the esbuild driver is loaded then), evaluated
// from memory as a file of the project root, and kept evaluated while their code is unchanged.
// Node's own source-map support would slow every render down (React's development build creates
// many Error objects), so stacks are mapped to the original files only when a failure is
// reported (errors.mjs).
import Module from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { BUILD_FORMAT, buildTools, cacheFile, loadEntry, storeEntry } from "./build-cache.mjs";
import { registerEvaluatedBundle } from "./errors.mjs";
import { rememberedWhileFixedAsync } from "./fixed-app.mjs";
import { cacheDirectory, openProject, projectRelative } from "./project.mjs";

const pageTreeModule = fileURLToPath(new URL("./page-tree.mjs", import.meta.url));

/// Loads the application modules `files` (absolute paths) and returns `{ entries, pageTree }`:
/// `entries` is `[{ file, module }]`, `file` project-relative and `module` the module's exports;
/// `pageTree` is the runtime's page-tree.mjs when `withPageTree` is set (it travels in the same
/// bundle, which spares the renderer loading one more ES module), else null. The modules and
/// their relative imports are bundled into one CommonJS module (TS, TSX and JSX transformed with
/// React's automatic JSX runtime, style-sheet imports ignored except CSS Modules, whose compiled
/// rules come back as `moduleCss`, packages left to Node.js) and
/// evaluated from memory as a file of the project root, so packages resolve from there.
/// `sharedModules` (specifier -> exports) answers the bundle's own requires of those specifiers
/// without resolving them.
export async function loadServerModules(project, files, { cacheDir, sharedModules = null, withPageTree = false }) {
  const filename = path.join(project.root, "__tolvek_server__.cjs");
  const lines = [
    ...files.map((file, index) => `import * as m${index} from ${JSON.stringify(file)};`),
    `export const modules = [${files.map((_, index) => `m${index}`).join(", ")}];`,
    ...(withPageTree ? [`export * as pageTree from ${JSON.stringify(pageTreeModule)};`] : []),
  ];
  const entry = `${lines.join("\n")}\n`;
  const target = `node${process.versions.node.split(".")[0]}`;
  const key = { format: BUILD_FORMAT, kind: "server", tools: buildTools(), target, root: project.root, entry };
  const file = cacheFile(cacheDir, "server", { root: project.root, entry }, ".cjs");
  let code = loadEntry(file, key)?.text() ?? null;
  if (code === null) {
    const { build } = await import("./esbuild-driver.mjs");
    const built = await build(project.root, {
      stdin: { contents: entry, resolveDir: project.root, sourcefile: "tolvek-server-entry.js", loader: "js" },
      outfile: filename,
      format: "cjs",
      platform: "node",
      target,
      packages: "external",
      jsx: "automatic",
      loader: { ".css": "empty" },
      sourcemap: "inline",
      sourcesContent: false,
      plugins: [ignoreStyleSheetsPlugin()],
    }, { cssModulesBase: path.dirname(project.appDir) });
    code = withModuleCss(built.text, built.css);
    storeEntry(file, key, built.inputs, code);
  }
  registerEvaluatedBundle(filename, project.root, code);
  enterProjectDirectory(project);
  const exported = evaluateOnce(file ?? entry, code, filename, sharedModules);
  const entries = files.map((moduleFile, index) => ({ file: projectRelative(project, moduleFile), module: exported.modules[index] }));
  return { entries, pageTree: exported.pageTree ?? null, moduleCss: exported.__tolvekModuleCss ?? "" };
}

/// Loads one server module of the application (a route handler, an action module) from the
/// renderer's arguments: returns `{ project, file, module }`, `file` project-relative. While the
/// application stays as it is (fixed-app.mjs), the module found for a root and file is kept: a
/// quick route handler would otherwise spend a fifth of its job finding it again.
export async function loadServerModule(rootArgument, fileArgument) {
  const file = path.resolve(fileArgument);
  const loaded = await rememberedWhileFixedAsync(loadedModules, `${path.resolve(rootArgument)}\0${file}`, async () => {
    const project = openProject(rootArgument);
    const { entries } = await loadServerModules(project, [file], { cacheDir: cacheDirectory(project) });
    return { project, ...entries[0] };
  });
  enterProjectDirectory(loaded.project);
  return loaded;
}
const loadedModules = new Map();

// Application code on the server runs with the project root as its working directory, so that a
// relative path (a data file, an uploads folder) means the same whatever folder the server was
// started from. TOLVEK_KEEP_CWD=1 keeps the server's own working directory.
export function enterProjectDirectory(project) {
  if (process.env.TOLVEK_KEEP_CWD !== "1" && process.cwd() !== project.root) process.chdir(project.root);
}

// Style sheets mean nothing on the server (the server collects the application's CSS itself),
// and one imported from a package would otherwise be left to Node.js, which cannot load it.
// CSS Modules are the exception: the code needs their class names (`cssModulesPlugin`).
function ignoreStyleSheetsPlugin() {
  const namespace = "tolvek-ignored-style-sheet";
  return {
    name: "tolvek-ignore-style-sheets",
    setup(pluginBuild) {
      pluginBuild.onResolve({ filter: /\.css$/ }, (args) =>
        args.path.endsWith(".module.css") ? undefined : { path: args.path, namespace },
      );
      pluginBuild.onLoad({ filter: /.*/, namespace }, () => ({ contents: "", loader: "js" }));
    },
  };
}

/// How often this process evaluated a server bundle again because its code changed: a warm
/// worker asks to be replaced after enough of them, since V8 keeps what old code compiled.
export const evaluationStats = { reevaluations: 0 };

// The exports of the last evaluation per build slot, with the code they came from. A warm
// worker runs unchanged application code once, as a long-lived server does (module state
// persists between requests), and evaluates a slot anew as soon as its code changed.
const evaluatedModules = new Map();

function evaluateOnce(slot, code, filename, sharedModules) {
  const known = evaluatedModules.get(slot);
  if (known !== undefined && known.code === code && known.sharedModules === sharedModules) return known.exported;
  if (known !== undefined) evaluationStats.reevaluations++;
  const exported = evaluateCommonJs(code, filename, sharedModules);
  evaluatedModules.set(slot, { code, sharedModules, exported });
  return exported;
}

/// Evaluates CommonJS source as the module `filename` (which need not exist) and returns its
/// exports. `require` in it resolves from the file's directory, except for the specifiers of
/// `sharedModules`, which it answers directly.
export function evaluateCommonJs(code, filename, sharedModules = null) {
  const module = new Module(filename, null);
  module.filename = filename;
  module.paths = Module._nodeModulePaths(path.dirname(filename));
  if (sharedModules !== null) {
    // The `require` that Node.js hands to the module's code calls `module.require`.
    module.require = (specifier) =>
      Object.hasOwn(sharedModules, specifier) ? sharedModules[specifier] : Module.prototype.require.call(module, specifier);
  }
  module._compile(code, filename);
  module.loaded = true;
  return module.exports;
}
// The server bundle's code with the compiled CSS of its CSS Modules as the export
// `__tolvekModuleCss`, placed before the inline source map so that no mapped line moves.
function withModuleCss(code, css) {
  if (css === "") return code;
  const assignment = `module.exports.__tolvekModuleCss = ${JSON.stringify(css)};\n`;
  const marker = code.lastIndexOf("//# sourceMappingURL=");
  return marker === -1 ? `${code}\n${assignment}` : `${code.slice(0, marker)}${assignment}${code.slice(marker)}`;
}

// Building with esbuild: loading it, running a bundled in-memory build of the application's code
// and fingerprinting everything the build read. Loaded only when something has to be built (a
// build cache miss): starting esbuild costs more than loading React and rendering together.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { contentHash, fingerprintInputs } from "./build-cache.mjs";
import { cssModulesPlugin } from "./css-modules.mjs";
import { RendererError } from "./errors.mjs";
import { appIsFixed } from "./fixed-app.mjs";

const runtimeRequire = createRequire(import.meta.url);

// Loaders for the application's own sources, which the fingerprinting plugin reads itself;
// they are esbuild's defaults for these extensions.
const SOURCE_LOADERS = {
  ".tsx": "tsx",
  ".ts": "ts",
  ".mts": "ts",
  ".cts": "ts",
  ".jsx": "jsx",
  ".js": "js",
  ".mjs": "js",
  ".cjs": "js",
  ".json": "json",
};

/// An application source as a build reads it: `{ contents, hash, loader }` for a file outside
/// node_modules with one of the source extensions, else null.
export function readSource(file) {
  const loader = SOURCE_LOADERS[path.extname(file)];
  if (loader === undefined || file.split(path.sep).includes("node_modules")) return null;
  const contents = readFileSync(file);
  return { contents, hash: contentHash(contents), loader };
}

let esbuildApi = null;

/// esbuild's API, loaded on first use. Throws a RendererError that names the install command
/// when the package is missing.
export function esbuild() {
  if (esbuildApi === null) {
    try {
      esbuildApi = runtimeRequire("esbuild");
    } catch (error) {
      throw new RendererError(
        `The tolvek runtime could not load esbuild (${error.message}). Reinstall the tolvek package so that its esbuild dependency is installed, for example with: npm install tolvek`,
      );
    }
  }
  return esbuildApi;
}

/// Runs an esbuild build of `options` (bundled, in memory) and returns `{ text, inputs }`: the
// text of its single output file and the fingerprints of everything it read. esbuild's errors
// become a RendererError whose message is esbuild's own (each error as file:line:column:) and
// whose details are its code frames; warnings are logged to standard error.
//
// `transformSource(file, contents, hash, loader)`, when given, may rewrite each application
// source before esbuild compiles it: it returns `{ contents, loader }` or undefined for no
// change. With `sourcemap: "external"` the result's `map` is the source map's text.
// `outputFiles` and `metafile` are esbuild's own, for builds with several outputs (splitting).
// With `cssModulesBase` (the folder that holds the application directory), style sheets named
// *.module.css become CSS Modules (`cssModulesPlugin`), and `css` is their compiled rules in the
// order the bundle holds them; otherwise `css` is empty.
//
// A process serving a fixed application (a production worker) stops esbuild's service process
// once no build of its own is running: its builds fill the build cache on the first requests
// after a deployment and are not needed again, and the service would otherwise stay resident
// beside the worker for its whole life. A later build starts the service again.
export async function build(root, options, driverOptions) {
  runningBuilds++;
  try {
    return await buildOnce(root, options, driverOptions);
  } finally {
    if (--runningBuilds === 0 && appIsFixed() && esbuildApi !== null) await esbuildApi.stop();
  }
}

let runningBuilds = 0;

async function buildOnce(root, { transformSource, ...options }, { cssModulesBase = null } = {}) {
  const api = esbuild();
  const hashes = new Map();
  const moduleCss = new Map();
  const moduleCssInputs = new Set();
  const ownPlugins = [fingerprintPlugin(hashes, transformSource)];
  if (cssModulesBase !== null) ownPlugins.push(cssModulesPlugin(api, root, cssModulesBase, moduleCss, moduleCssInputs));
  let result;
  try {
    result = await api.build({
      ...options,
      absWorkingDir: root,
      bundle: true,
      write: false,
      metafile: true,
      logLevel: "silent",
      plugins: [...ownPlugins, ...(options.plugins ?? [])],
    });
  } catch (error) {
    if (Array.isArray(error.errors) && error.errors.length > 0) {
      const frames = await api.formatMessages(error.errors, { kind: "error", color: false });
      throw new RendererError(error.message, { details: frames.join("").trimEnd() });
    }
    throw error;
  }
  if (result.warnings.length > 0) {
    const frames = await api.formatMessages(result.warnings, { kind: "warning", color: false });
    process.stderr.write(frames.join(""));
  }
  const files = Object.keys(result.metafile.inputs)
    .filter((input) => !/^<.*>$/.test(input) && !/^[\w-]+:/.test(input))
    .map((input) => path.resolve(root, input));
  for (const file of moduleCssInputs) if (!files.includes(file)) files.push(file);
  const watched = ["tsconfig.json", "jsconfig.json", "package.json"].map((name) => path.join(root, name));
  const output = result.outputFiles.find((file) => !file.path.endsWith(".map"));
  const map = result.outputFiles.find((file) => file.path.endsWith(".map"));
  return {
    text: output.text,
    map: map?.text ?? null,
    inputs: fingerprintInputs(files, hashes, watched),
    css: bundledModuleCss(root, result.metafile, moduleCss),
    outputFiles: result.outputFiles,
    metafile: result.metafile,
  };
}

// The compiled CSS Modules of a build, joined in the order their modules appear in the output
// (import order), so that a later import wins a tie as it would with plain style sheets.
function bundledModuleCss(root, metafile, moduleCss) {
  if (moduleCss.size === 0) return "";
  const output = Object.values(metafile.outputs)[0];
  const ordered = Object.keys(output?.inputs ?? {})
    .map((input) => path.resolve(root, input))
    .filter((file) => moduleCss.has(file));
  for (const file of [...moduleCss.keys()].sort()) if (!ordered.includes(file)) ordered.push(file);
  return ordered.map((file) => moduleCss.get(file)).join("");
}

// Loads the application's own sources (everything outside node_modules with a source
// extension) itself, to record the hash of exactly the bytes esbuild compiles: a file saved
// again while a build runs then cannot leave an entry that looks current but is not.
function fingerprintPlugin(hashes, transformSource) {
  return {
    name: "tolvek-fingerprint",
    setup(pluginBuild) {
      pluginBuild.onLoad({ filter: /.*/, namespace: "file" }, async (args) => {
        const source = readSource(args.path);
        if (source === null) return undefined;
        const { contents, hash, loader } = source;
        hashes.set(args.path, hash);
        return (await transformSource?.(args.path, contents, hash, loader)) ?? { contents, loader };
      });
    },
  };
}

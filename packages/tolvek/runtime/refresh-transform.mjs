// React Fast Refresh: compiling the application's modules for the refresh runtime (refresh.mjs)
// with react-refresh's Babel transform. Loaded only when a development bundle is built.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { RendererError } from "./errors.mjs";
import { projectRelative } from "./project.mjs";
import { INLINE_MAP_MARKER } from "./source-map.mjs";

const runtimeDirectory = path.dirname(fileURLToPath(import.meta.url));
const runtimeRequire = createRequire(import.meta.url);

let babelApi = null;
// The plugin list every transform passes: one array, so that Babel finds the plugin it set up
// for it in its cache (keyed by the objects given) instead of setting it up for each module.
let refreshBabelPlugins = null;
// Compiled sources by file and hash of the source: a rebuild after one edit compiles only the
// edited module again. Bounded, since a warm worker lives long.
const refreshCompiled = new Map();
const REFRESH_COMPILED_LIMIT = 1000;

/// Makes one application module (`file`, with `contents` and their `hash`) report to the
/// refresh registry of refresh.mjs: React modules (JSX, TSX, or importing react) go through
/// react-refresh's Babel transform, which registers their components and hook signatures; every
/// ES module gets a footer that reports its exports and the hash of its source, so that the
/// browser can tell which modules an update changed and whether they export only components.
/// Returns `{ contents, loader }`, or undefined for the runtime's own modules and CommonJS
/// files, which are left as they are. A transform of the same file and hash under way, or done,
/// is taken as it is: an update starts the transform of its saved modules before esbuild asks.
export async function refreshTransform(project, file, contents, hash, loader) {
  if (file.startsWith(`${runtimeDirectory}${path.sep}`) || loader === "json" || file.endsWith(".cjs")) return undefined;
  const memoKey = `${file}\0${hash}`;
  let memo = refreshCompiled.get(memoKey);
  if (memo === undefined) {
    memo = compileModule(project, file, contents, hash, loader);
    if (refreshCompiled.size >= REFRESH_COMPILED_LIMIT) refreshCompiled.clear();
    refreshCompiled.set(memoKey, memo);
    // A failure is not kept: the next build tries again.
    memo.catch(() => {
      if (refreshCompiled.get(memoKey) === memo) refreshCompiled.delete(memoKey);
    });
  }
  return memo;
}

async function compileModule(project, file, contents, hash, loader) {
  let code = contents.toString("utf8");
  const isModule = /\b(import|export)\b/.test(code) || loader === "ts" || loader === "tsx";
  if (!isModule) return undefined;
  let map = null;
  if (loader === "tsx" || loader === "jsx" || /from\s*["']react["']/.test(code)) {
    const compiled = await compileForRefresh(code, file);
    code = compiled.code;
    map = compiled.map;
  }
  const id = projectRelative(project, file);
  const footer = [
    `import * as __tolvek_refresh_exports__ from ${JSON.stringify(file)};`,
    `function $RefreshReg$(type, name) { globalThis.__TOLVEK_REFRESH__.register(type, ${JSON.stringify(`${id} `)} + name); }`,
    `function $RefreshSig$() { return globalThis.__TOLVEK_REFRESH__.signature(); }`,
    `globalThis.__TOLVEK_REFRESH__.module(${JSON.stringify(id)}, ${JSON.stringify(hash)}, __tolvek_refresh_exports__);`,
  ].join("\n");
  // The footer follows the code, so the Babel map's lines stay where they are; the map comment
  // goes last, where esbuild looks for it.
  const mapComment =
    map === null ? "" : `\n${INLINE_MAP_MARKER}${Buffer.from(JSON.stringify(map)).toString("base64")}`;
  return { contents: `${code}\n${footer}${mapComment}\n`, loader };
}

/// Loads Babel and react-refresh's transform and runs it once over a small component, so that
/// the first save a warm worker builds does not wait for them (about half a second on a small
/// machine). A failure is left to the transform that needs them, which reports it.
export async function warmRefreshTransform() {
  const source = `import { useState } from "react";\nexport function WarmUp() {\n  const [n, setN] = useState(0);\n  return <b onClick={() => setN(n + 1)}>{n}</b>;\n}\n`;
  try {
    await compileForRefresh(source, path.join(runtimeDirectory, "warm-up.tsx"));
  } catch {
    // Reported by the first transform that needs it.
  }
}

// Runs react-refresh's Babel transform over TypeScript or JavaScript source with JSX, keeping
// the syntax as it is otherwise (esbuild compiles it next). Returns `{ code, map }`.
async function compileForRefresh(code, file) {
  if (babelApi === null) {
    try {
      babelApi = await import(pathToFileURL(runtimeRequire.resolve("@babel/core")).href);
      const plugin = runtimeRequire("react-refresh/babel");
      refreshBabelPlugins = [[plugin.default ?? plugin, { skipEnvCheck: true }]];
    } catch (error) {
      throw new RendererError(
        `The tolvek runtime could not load React Fast Refresh (${error.message}). Reinstall the tolvek package so that its @babel/core and react-refresh dependencies are installed, for example with: npm install tolvek; or set TOLVEK_FAST_REFRESH=0.`,
      );
    }
  }
  try {
    const result = await babelApi.transformAsync(code, {
      filename: file,
      babelrc: false,
      configFile: false,
      sourceMaps: true,
      parserOpts: { plugins: ["jsx", ...(/\.[cm]?tsx?$/.test(file) ? ["typescript"] : [])] },
      plugins: refreshBabelPlugins,
    });
    return { code: result.code, map: result.map };
  } catch {
    // Source Babel cannot parse is left to esbuild, whose message about it is the one the
    // developer knows from every other build.
    return { code, map: null };
  }
}

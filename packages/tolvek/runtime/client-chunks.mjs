// The browser code of every page of a production build, built in one esbuild pass with code
// splitting: each page gets an entry module holding its own code, and what several pages use
// (React, react-dom, shared layouts and components) goes into chunks they import. The output
// keeps esbuild's file names; the build command renames every file after its contents.
import path from "node:path";
import { BROWSER_MODULE_OPTIONS, hydrationEntry } from "./client-bundle.mjs";
import { clientModule, layoutChain, routeBoundaries } from "./project.mjs";

const ENTRY_NAMESPACE = "tolvek-page-entry";

/// Builds the hydration modules of `routeFiles` (absolute page files) together and returns
/// `{ outputs, entries }`. `outputs` are every JavaScript file written: `{ name, text, imports }`,
/// `imports` naming the outputs its text refers to (static and dynamic imports, each once, in
/// the order esbuild lists them). `entries[i]` is the entry of `routeFiles[i]`:
/// `{ output, preload }`, `preload` naming the outputs the entry needs before it runs (every
/// chunk reached through static imports, nearest first). Names are plain file names, unique
/// and distinct from any text the application could hold by chance ("tolvek-entry-<i>.js",
/// "tolvek-chunk-<hash>.js"). esbuild's errors are thrown as by `build`.
export async function buildClientChunks(project, routeFiles, { minify, define }) {
  const sources = routeFiles.map((routeFile) =>
    hydrationEntry(
      project,
      [...layoutChain(project.appDir, routeFile), routeFile],
      clientModule(routeFile),
      routeBoundaries(project.appDir, routeFile),
    ),
  );
  const { build } = await import("./esbuild-driver.mjs");
  const outdir = path.join(project.root, "__tolvek_client__");
  const built = await build(
    project.root,
    {
      entryPoints: sources.map((_, index) => ({ in: `${ENTRY_NAMESPACE}:${index}`, out: `tolvek-entry-${index}` })),
      outdir,
      entryNames: "[name]",
      chunkNames: "tolvek-chunk-[hash]",
      splitting: true,
      ...BROWSER_MODULE_OPTIONS,
      minify,
      define,
      plugins: [entryPlugin(project.root, sources)],
    },
    { cssModulesBase: path.dirname(project.appDir) },
  );
  const outputs = [];
  for (const file of built.outputFiles) {
    if (!file.path.endsWith(".js")) continue;
    const name = path.basename(file.path);
    const meta = built.metafile.outputs[path.relative(project.root, file.path).split(path.sep).join("/")];
    const imports = [...new Set((meta?.imports ?? []).filter((item) => !item.external).map((item) => path.basename(item.path)))];
    outputs.push({ name, text: file.text, imports, staticImports: staticImports(meta) });
  }
  const byName = new Map(outputs.map((output) => [output.name, output]));
  const entries = routeFiles.map((_, index) => {
    const output = `tolvek-entry-${index}.js`;
    return { output, preload: staticClosure(byName, output) };
  });
  return { outputs: outputs.map(({ name, text, imports }) => ({ name, text, imports })), entries };
}

// The outputs an output's metafile record (`meta`) imports statically.
function staticImports(meta) {
  return (meta?.imports ?? [])
    .filter((item) => !item.external && item.kind === "import-statement")
    .map((item) => path.basename(item.path));
}

// Every output reached from `start` through static imports, breadth first, `start` excluded.
function staticClosure(byName, start) {
  const seen = new Set([start]);
  const order = [];
  for (let queue = [start]; queue.length > 0; ) {
    const next = [];
    for (const name of queue) {
      for (const imported of byName.get(name)?.staticImports ?? []) {
        if (seen.has(imported)) continue;
        seen.add(imported);
        order.push(imported);
        next.push(imported);
      }
    }
    queue = next;
  }
  return order;
}

// Serves the generated entry sources ("tolvek-page-entry:<index>"), resolved from the root.
function entryPlugin(root, sources) {
  return {
    name: "tolvek-page-entries",
    setup(pluginBuild) {
      pluginBuild.onResolve({ filter: new RegExp(`^${ENTRY_NAMESPACE}:\\d+$`) }, (args) => ({
        path: args.path,
        namespace: ENTRY_NAMESPACE,
      }));
      pluginBuild.onLoad({ filter: /.*/, namespace: ENTRY_NAMESPACE }, (args) => ({
        contents: sources[Number(args.path.slice(ENTRY_NAMESPACE.length + 1))],
        loader: "js",
        resolveDir: root,
      }));
    },
  };
}

// CSS Modules for esbuild builds; loaded with the esbuild driver, when something has to be built.
import { readFileSync } from "node:fs";
import path from "node:path";
import { contentHash } from "./build-cache.mjs";

// CSS Modules: `import styles from "./box.module.css"` gives an object of scoped class names, and
// the rules go to `moduleCss` (file -> CSS) for the page's style element. The server bundle and
// the hydration bundle must agree on every name without seeing each other, so a module is
// compiled on its own (esbuild's local-css loader) under a name that holds its stem and a hash
// of its path relative to `base`: "box.module.css" in app/ gives classes such as
// "box_1a2b3c_title" in the development server, the browser bundle and the production build,
// whose server copy of app/ lies in another folder but at the same relative path.
// The style sheets a CSS Module @imports are compiled with it, outside the bundle's own inputs,
// so they go to `inputs` for the build cache to watch. `api` is esbuild's.
export function cssModulesPlugin(api, root, base, moduleCss, inputs) {
  return {
    name: "tolvek-css-modules",
    setup(pluginBuild) {
      pluginBuild.onLoad({ filter: /\.module\.css$/, namespace: "file" }, async (args) => {
        try {
          const { mapping, css, imported } = await compileCssModule(api, base, args.path);
          moduleCss.set(args.path, css);
          for (const file of imported) inputs.add(file);
          return { contents: mapping, loader: "js", resolveDir: path.dirname(args.path) };
        } catch (error) {
          if (!Array.isArray(error.errors)) throw error;
          // Point esbuild's messages at the style sheet itself rather than its scoped name.
          const shown = path.relative(root, args.path);
          const located = (message) =>
            message.location === null ? message : { ...message, location: { ...message.location, file: shown } };
          return { errors: error.errors.map(located) };
        }
      });
    },
  };
}

/// The scoped name of a CSS Module's file as esbuild sees it: its path relative to `base` (or,
/// in a package, relative to node_modules), with the file name replaced by the stem, a hash of
/// that path and ".module.css". esbuild names local classes "<stem>_<hash>_<class>".
export function cssModuleName(base, file) {
  let relative = path.relative(base, file).split(path.sep).join("/");
  const packaged = relative.lastIndexOf("node_modules/");
  if (packaged !== -1) relative = relative.slice(packaged + "node_modules/".length);
  else if (relative.startsWith("../") || path.isAbsolute(relative)) relative = file.split(path.sep).join("/");
  const hash = contentHash(relative).split("-")[1].slice(0, 6);
  const stem = path.posix.basename(relative).slice(0, -".module.css".length).replace(/[^\w-]/g, "_");
  const dir = path.posix.dirname(relative);
  return `${dir === "." ? "" : `${dir}/`}${stem}-${hash}.module.css`;
}

// Compiles one CSS Module and returns `{ mapping, css, imported }`: an ES module whose default
// export maps each local class to its scoped name (with `composes` resolved), the scoped rules,
// and the absolute paths of the style sheets it @imports, which are bundled in; url()
// references are left as written.
async function compileCssModule(api, base, file) {
  const namespace = "tolvek-css-module";
  const name = cssModuleName(base, file);
  const contents = readFileSync(file);
  const result = await api.build({
    stdin: { contents: `export { default } from "${namespace}";\n`, loader: "js", resolveDir: path.dirname(file) },
    absWorkingDir: base,
    bundle: true,
    write: false,
    metafile: true,
    outdir: base,
    format: "esm",
    logLevel: "silent",
    plugins: [
      {
        name: namespace,
        setup(pluginBuild) {
          pluginBuild.onResolve({ filter: /^tolvek-css-module$/ }, (args) =>
            args.namespace === namespace ? undefined : { path: name, namespace },
          );
          pluginBuild.onResolve({ filter: /.*/ }, (args) => (args.kind === "url-token" ? { path: args.path, external: true } : undefined));
          pluginBuild.onLoad({ filter: /.*/, namespace }, () => ({ contents, loader: "local-css", resolveDir: path.dirname(file) }));
        },
      },
    ],
  });
  const textOf = (extension) => result.outputFiles.find((output) => output.path.endsWith(extension))?.text ?? "";
  // esbuild heads the rules with "/* <namespace>:<name> */"; the name alone says enough.
  const imported = Object.keys(result.metafile.inputs)
    .filter((input) => !/^<.*>$/.test(input) && !/^[\w-]+:/.test(input))
    .map((input) => path.resolve(base, input));
  return { mapping: textOf(".js"), css: textOf(".css").replaceAll(`/* ${namespace}:`, "/* "), imported };
}

// Gives the compiled rules of the CSS Modules that one page's modules import, without rendering
// the page: what a style update in the browser needs besides the application's style sheets.
//
//   node styles-renderer.mjs <project root> <app directory> <route file> <page path> <params JSON>
//
// Standard output: {"ok":true,"css":"..."} ("" when the page imports no CSS Module) or
// {"ok":false,"code":...,"message":...,"stack":...}.
// The page's modules are bundled exactly as the SSR renderer bundles them (the same entry, so the
// same build-cache entry serves both), and evaluated, since the rules travel in the bundle.
import { openPage, PAGE_COMMAND_LINE } from "./project.mjs";
import { runRenderer } from "./protocol.mjs";
import { loadServerModules } from "./server-modules.mjs";
import { loadServerReact } from "./server-react.mjs";

runRenderer({
  name: "styles",
  kind: "styles",
  commandLine: PAGE_COMMAND_LINE,
  failureCode: "TOL1100",
  async render(job) {
    const { project, files, serverFile: dataFile, packages, cacheDir } = openPage(job);
    const react = await loadServerReact(project, packages, { cacheDir });
    const modules = dataFile === null ? files : [...files, dataFile];
    const { moduleCss } = await loadServerModules(project, modules, { cacheDir, sharedModules: react.modules, withPageTree: true });
    return { css: moduleCss };
  },
});

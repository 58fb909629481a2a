// Bundles the browser script that hydrates one page and prints the client record; in a warm
// worker also builds hot-reload updates of saved modules ahead of any page ("clientUpdate").
//
//   node client-renderer.mjs <project root> <app directory> <route file> <page path> <params JSON>
//
// Standard output: {"ok":true,"script":"..."} or {"ok":false,"code":...,"message":...,"stack":...}.
// The page path and parameters are checked but do not shape the bundle: in the browser the
// parameters come from globalThis.__TOLVEK_ROUTE_PARAMS__, so one bundle serves every URL of the
// route (the production build passes the URL pattern and "{}").
// Environment: TOLVEK_CLIENT_MINIFY="1" minifies the bundle (and forces the production build of
// React); TOLVEK_PUBLIC_* variables are inlined as process.env.TOLVEK_PUBLIC_*.
import path from "node:path";
import { browserDefines, buildClientBundle, buildClientUpdate } from "./client-bundle.mjs";
import { openPage, openProject, PAGE_COMMAND_LINE } from "./project.mjs";
import { EncodedFields, runRenderer } from "./protocol.mjs";

runRenderer({
  name: "client",
  kind: "clientBundle",
  commandLine: PAGE_COMMAND_LINE,
  failureCode: "TOL1300",
  async render(job) {
    const minify = process.env.TOLVEK_CLIENT_MINIFY === "1";
    const define = browserDefines(minify);
    // A hot-reload update of the modules saved since the page loaded (sent by the server only
    // for application sources it checked), else the whole bundle. An update needs none of the
    // page's files, so it is built before the page is opened.
    const changed = Array.isArray(job.update) ? job.update.filter((file) => typeof file === "string").map((file) => path.resolve(file)) : [];
    // An update that does not build is answered with the whole bundle: its build reports the
    // failure the developer has to fix, if the page's code has one.
    const update =
      changed.length === 0 ? null : await buildClientUpdate(openProject(job.root, job.appDir), { changed, minify, define }).catch(() => null);
    if (update !== null) return new EncodedFields('"script":', update);
    // An update prepared for no page in particular ("clientUpdate") has no whole bundle to fall
    // back on: the page that asks builds its own.
    if (job.kind === "clientUpdate") return { script: null };
    const { project, files, boundaries, clientFile, packages, cacheDir } = openPage(job);
    const script = await buildClientBundle(project, {
      files,
      boundaries,
      clientFile,
      minify,
      define,
      packages,
      cacheDir,
    });
    return new EncodedFields('"script":', script);
  },
});

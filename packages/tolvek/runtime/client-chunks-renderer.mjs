// Builds the browser code of every page of a production build in one pass, with shared chunks,
// and prints the record.
//
//   node client-chunks-renderer.mjs <project root> <app directory> <route file>...
//
// Standard output: {"ok":true,"outputs":[{"name","text","imports"}],"entries":[{"output","preload"}]}
// (see buildClientChunks; one entry per route file, in order) or the failure record.
// Environment: TOLVEK_CLIENT_MINIFY="1" minifies (and forces the production build of React);
// TOLVEK_PUBLIC_* variables are inlined as process.env.TOLVEK_PUBLIC_*.
import path from "node:path";
import { browserDefines } from "./client-bundle.mjs";
import { buildClientChunks } from "./client-chunks.mjs";
import { openProject } from "./project.mjs";
import { runRenderer } from "./protocol.mjs";

// The route files are as many as the pages; the argument count is checked against that list.
runRenderer({
  name: "client chunks",
  kind: "clientChunks",
  commandLine: [
    ["root", "project root"],
    ["appDir", "app directory"],
  ],
  restCommandLine: "routeFiles",
  failureCode: "TOL1300",
  async render({ root, appDir, routeFiles }) {
    const project = openProject(root, appDir);
    const minify = process.env.TOLVEK_CLIENT_MINIFY === "1";
    return buildClientChunks(project, routeFiles.map((file) => path.resolve(file)), { minify, define: browserDefines(minify) });
  },
});

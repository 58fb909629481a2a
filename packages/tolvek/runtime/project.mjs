// The application's project as a renderer sees it: its paths, the page asked for with its
// layouts and route modules, and where its build cache lives.
import { statSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { rememberedWhileFixed } from "./fixed-app.mjs";
import { findReact } from "./packages.mjs";

/// Returns the absolute forms of the paths the server passed (relative ones are taken from the
/// working directory, as the server holds them) and a `require` that resolves from the root.
export function openProject(rootArgument, appDirArgument = null) {
  const root = path.resolve(rootArgument);
  const appDir = appDirArgument === null ? path.join(root, "app") : path.resolve(appDirArgument);
  return { root, appDir, require: createRequire(path.join(root, "package.json")) };
}

/// The command line of the page renderers (SSR, styles and client): `[field, description]` pairs
/// in order (protocol.mjs, `jobFromCommandLine`).
export const PAGE_COMMAND_LINE = [
  ["root", "project root"],
  ["appDir", "app directory"],
  ["routeFile", "route file"],
  ["path", "page path"],
  ["params", "route parameters as JSON"],
];

/// Opens the page of a page job (`root`, `appDir`, `routeFile`, `params`): returns
/// `{ project, params, routeFile, files, boundaries, serverFile, clientFile, packages, cacheDir }`,
/// where `files` are the layouts that wrap the page, outermost first, then the page itself,
/// `boundaries` its boundary files (`routeBoundaries`), `serverFile` and `clientFile` its
/// server.ts and client.tsx (or null), and `packages` the application's react and react-dom
/// (`findReact`, which throws when they are missing). The server resolves the route's files and
/// sends them with the job ("layouts", "boundaries", "serverModule", "clientModule"); a job from
/// a command line has no room for them, and they are worked out here.
export function openPage(job) {
  const project = openProject(job.root, job.appDir);
  const routeFile = path.resolve(job.routeFile);
  const packages = findReact(project);
  const resolved = Array.isArray(job.layouts);
  const absolute = (file) => (file === null || file === undefined ? null : path.resolve(file));
  const layouts = resolved ? job.layouts.map((file) => path.resolve(file)) : layoutChain(project.appDir, routeFile);
  const boundaries = resolved
    ? {
        loading: absolute(job.boundaries?.loading),
        errors: (job.boundaries?.errors ?? []).map((file) => path.resolve(file)),
        notFound: absolute(job.boundaries?.notFound),
      }
    : routeBoundaries(project.appDir, routeFile);
  const serverFile = resolved ? absolute(job.serverModule) : serverModule(routeFile);
  const clientFile = resolved ? absolute(job.clientModule) : clientModule(routeFile);
  const files = [...layouts, routeFile];
  return { project, params: job.params, routeFile, files, boundaries, serverFile, clientFile, packages, cacheDir: cacheDirectory(project) };
}

/// Returns the absolute paths of the "layout.tsx" files that wrap `routeFile`, from the
/// application directory down to the route's own directory. Route groups, "@" folders and
/// bracketed folders count like any other folder.
export function layoutChain(appDir, routeFile) {
  return routeFolders(appDir, routeFile)
    .map((dir) => path.join(dir, "layout.tsx"))
    .filter(isFile);
}

/// Returns the boundary files that guard `routeFile`, found in the same folders as its layouts:
/// `{ loading, errors, notFound }`, where `loading` is the nearest "loading.tsx" (or null),
/// `errors` every "error.tsx", outermost first (an error boundary that fails hands its error to
/// the next one up), and `notFound` the nearest "not-found.tsx" (or null); all absolute paths.
export function routeBoundaries(appDir, routeFile) {
  const found = (name) =>
    routeFolders(appDir, routeFile)
      .map((dir) => path.join(dir, name))
      .filter(isFile);
  return { loading: found("loading.tsx").at(-1) ?? null, errors: found("error.tsx"), notFound: found("not-found.tsx").at(-1) ?? null };
}

/// The files of `routeBoundaries` in the order the renderers load them: loading, the error
/// boundaries outermost first, not-found.
export function boundaryFileList({ loading, errors, notFound }) {
  return [...(loading === null ? [] : [loading]), ...errors, ...(notFound === null ? [] : [notFound])];
}

// The folders from the application directory down to the route's own, outermost first. Route
// groups, "@" folders and bracketed folders count like any other folder.
function routeFolders(appDir, routeFile) {
  const folders = [appDir];
  const relative = path.relative(appDir, path.dirname(routeFile));
  if (relative === "" || relative.startsWith("..") || path.isAbsolute(relative)) return folders;
  let dir = appDir;
  for (const part of relative.split(path.sep)) {
    dir = path.join(dir, part);
    folders.push(dir);
  }
  return folders;
}

/// Returns the route's server module beside the route file ("server.ts", else "server.js"), or
/// null.
export function serverModule(routeFile) {
  for (const name of ["server.ts", "server.js"]) {
    const candidate = path.join(path.dirname(routeFile), name);
    if (isFile(candidate)) return candidate;
  }
  return null;
}

/// Returns the route's browser-only module "client.tsx" beside the route file, or null.
export function clientModule(routeFile) {
  const candidate = path.join(path.dirname(routeFile), "client.tsx");
  return isFile(candidate) ? candidate : null;
}

/// Returns `file` relative to the project root with forward slashes, for messages and bundles.
export function projectRelative(project, file) {
  const relative = path.relative(project.root, file);
  return (relative.startsWith("..") || path.isAbsolute(relative) ? file : relative).split(path.sep).join("/");
}
/// Returns the directory of the build cache: ".cache/tolvek" inside the node_modules folder
/// that Node.js searches first from the project root (the root's own, or, for a workspace
/// member whose packages are hoisted, the workspace's). Returns null when there is none; the
/// renderers then work without a cache.
export function cacheDirectory(project) {
  let dir = project.root;
  for (;;) {
    const candidate = path.join(dir, "node_modules");
    if (isDirectory(candidate)) return path.join(candidate, ".cache", "tolvek");
    const parent = path.dirname(dir);
    if (parent === dir) return null;
    dir = parent;
  }
}

// What is at a path, by path: "file", "directory", "other" or "missing".
const kinds = new Map();

function kindOf(file) {
  return rememberedWhileFixed(kinds, file, () => {
    try {
      const stat = statSync(file);
      return stat.isFile() ? "file" : stat.isDirectory() ? "directory" : "other";
    } catch {
      return "missing";
    }
  });
}

function isFile(file) {
  return kindOf(file) === "file";
}

function isDirectory(dir) {
  return kindOf(dir) === "directory";
}

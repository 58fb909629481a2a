// Test harness of the runtime's node tests: small temporary applications, and the renderer
// scripts run exactly as the server runs them (node, the script path, the arguments; empty
// standard input; both output streams captured).
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after } from "node:test";
import { fileURLToPath } from "node:url";

export const runtimeDir = fileURLToPath(new URL("../runtime/", import.meta.url));
const fixturesDir = fileURLToPath(new URL("./", import.meta.url));

/// The node_modules folder of the workspace, which holds react, react-dom and esbuild.
export const workspaceNodeModules = path.dirname(
  path.dirname(createRequire(import.meta.url).resolve("react/package.json")),
);

/// Creates an application from `files` (relative path -> text) and returns `{ root, appDir,
/// write, file, remove }`. By default it lives under test-fixtures/tmp, inside the workspace,
/// so Node's lookup finds the workspace's React, and it has an empty node_modules folder of its
/// own, which keeps its build cache inside it. `ownNodeModules: false` leaves that folder out,
/// like a workspace member whose packages are hoisted (its cache entries then live in the
/// workspace's node_modules and `remove` deletes them). `outsideWorkspace` puts the app in the
/// system's temporary directory, where nothing is installed except the workspace packages that
/// `linkPackages` links into its node_modules.
export function createApp(files, { outsideWorkspace = false, ownNodeModules = true, linkPackages = [] } = {}) {
  const parent = outsideWorkspace ? os.tmpdir() : path.join(fixturesDir, "tmp");
  mkdirSync(parent, { recursive: true });
  const root = mkdtempSync(path.join(parent, "app-"));
  const write = (relative, text) => {
    const file = path.join(root, relative);
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, text);
    return file;
  };
  write("package.json", JSON.stringify({ name: "fixture-app", private: true, type: "module" }));
  for (const [relative, text] of Object.entries(files)) write(relative, text);
  if (ownNodeModules) mkdirSync(path.join(root, "node_modules"), { recursive: true });
  for (const name of linkPackages) {
    symlinkSync(path.join(workspaceNodeModules, name), path.join(root, "node_modules", name), "dir");
  }
  const remove = () => {
    rmSync(root, { recursive: true, force: true });
    if (!ownNodeModules) removeCacheEntriesOf(root);
    try {
      rmdirSync(parent);
    } catch {
      // Other applications are still there, or it is the system's temporary directory.
    }
  };
  return { root, appDir: path.join(root, "app"), write, file: (relative) => path.join(root, relative), remove };
}

/// Returns a function that creates applications like `createApp` and removes all of them when
/// the calling test file has finished.
export function appsRemovedAfterTests() {
  const created = [];
  after(() => created.forEach((app) => app.remove()));
  return (files, options) => {
    const app = createApp(files, options);
    created.push(app);
    return app;
  };
}

// Deletes the entries of the workspace's build cache that were built for the project `root`
// (their header names it).
function removeCacheEntriesOf(root) {
  const cacheDir = path.join(workspaceNodeModules, ".cache", "tolvek");
  let names;
  try {
    names = readdirSync(cacheDir);
  } catch {
    return;
  }
  for (const name of names) {
    const file = path.join(cacheDir, name);
    const content = readFileSync(file, "latin1");
    const header = content.slice(0, content.indexOf("\n"));
    if (header.includes(JSON.stringify(JSON.stringify(root)).slice(1, -1))) rmSync(file, { force: true });
  }
}

/// Runs a renderer script with `args` and resolves to `{ status, stdout, stderr, record }`,
/// where `record` is the parsed standard output (undefined when it is not one JSON document).
export function runRenderer(script, args, { env = {} } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(runtimeDir, script), ...args], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, ...env },
    });
    const out = [];
    const err = [];
    child.stdout.on("data", (chunk) => out.push(chunk));
    child.stderr.on("data", (chunk) => err.push(chunk));
    child.on("error", reject);
    child.on("close", (status) => {
      const stdout = Buffer.concat(out).toString("utf8");
      let record;
      try {
        record = JSON.parse(stdout);
      } catch {
        record = undefined;
      }
      resolve({ status, stdout, stderr: Buffer.concat(err).toString("utf8"), record });
    });
  });
}

/// Renders the page `pageFile` of `app` with the SSR renderer.
export function renderPage(app, pageFile, requestPath = "/", params = {}, options) {
  return runRenderer("ssr-renderer.mjs", [app.root, app.appDir, app.file(pageFile), requestPath, JSON.stringify(params)], options);
}

/// Bundles the page `pageFile` of `app` with the client renderer.
export function bundlePage(app, pageFile, pagePath = "/", params = {}, options) {
  return runRenderer("client-renderer.mjs", [app.root, app.appDir, app.file(pageFile), pagePath, JSON.stringify(params)], options);
}

/// Builds the development client runtime of `app` (React and the refresh runtime).
export function clientRuntime(app, options) {
  return runRenderer("client-runtime-renderer.mjs", [app.root], options);
}

/// Runs the API route `routeFile` of `app` for `method`.
export function callRoute(app, routeFile, method, requestPath = "/", params = {}, options) {
  return runRenderer("api-renderer.mjs", [app.root, app.file(routeFile), method, requestPath, JSON.stringify(params)], options);
}

/// Runs the action `name` of the action module `actionFile` of `app` with the body text.
export function callAction(app, actionFile, name, body = "{}", pagePath = "/", options) {
  return runRenderer("action-renderer.mjs", [app.root, app.file(actionFile), name, body, pagePath], options);
}
